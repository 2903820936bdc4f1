// The interface through which the host link hands every host event to the
// plug-in. All handlers run on the host-event thread, one at a time.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Plug-ins derive from KLDBasePlugin and implement every pure virtual handler, one per kind of
// host event. mConnectionManager starts null; SetConnectionManager only stores the pointer and
// takes no ownership, so the manager must outlive any handler that uses it.
class KLDConnectionManager;

class KLDBasePlugin {
public:
    KLDBasePlugin() = default;
    // Virtual, so deleting a plug-in through a base pointer runs the derived destructor.
    virtual ~KLDBasePlugin() {}

    void SetConnectionManager(KLDConnectionManager* inConnectionManager) {
        mConnectionManager = inConnectionManager;
    }

    virtual void DidReceiveGlobalSettings(const nlohmann::json& inPayload) = 0;
    virtual void DidReceiveSettings(const std::string& inAction, const std::string& inContext,
                                    const nlohmann::json& inPayload, const std::string& inDeviceID) = 0;
    virtual void KeyDownForAction(const std::string& inAction, const std::string& inContext,
                                  const nlohmann::json& inPayload, const std::string& inDeviceID) = 0;
    virtual void KeyUpForAction(const std::string& inAction, const std::string& inContext,
                                const nlohmann::json& inPayload, const std::string& inDeviceID) = 0;
    virtual void WillAppearForAction(const std::string& inAction, const std::string& inContext,
                                     const nlohmann::json& inPayload, const std::string& inDeviceID) = 0;
    virtual void WillDisappearForAction(const std::string& inAction, const std::string& inContext,
                                        const nlohmann::json& inPayload, const std::string& inDeviceID) = 0;
    virtual void DeviceDidConnect(const std::string& inDeviceID, const nlohmann::json& inDeviceInfo) = 0;
    virtual void DeviceDidDisconnect(const std::string& inDeviceID) = 0;
    // Receives each host event of this kind with the key's action, its context and the payload as
    // JSON.
    virtual void SendToPlugin(const std::string& inAction, const std::string& inContext,
                              const nlohmann::json& inPayload, const std::string& inDeviceID) = 0;

protected:
    // Protected, so derived handlers can send their replies through it.
    KLDConnectionManager* mConnectionManager = nullptr;
};
