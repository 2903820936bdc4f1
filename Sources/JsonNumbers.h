// Numbers from host JSON as ints, the way the JSON library converts them
// (booleans as 0 and 1, fractions truncated toward zero), but without the
// undefined behaviour of converting a number beyond the int range: such
// numbers wrap like integers do, and floats beyond 64 bits saturate first.
#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

inline int JsonNumberToInt(const nlohmann::json& inValue) {
    if (inValue.is_boolean()) return inValue.get<bool>() ? 1 : 0;
    int64_t wide = 0;
    if (inValue.is_number_float()) {
        const double value = std::trunc(inValue.get<double>());
        if (std::isnan(value)) wide = 0;
        else if (value >= 9.2e18) wide = INT64_MAX;
        else if (value <= -9.2e18) wide = INT64_MIN;
        else wide = static_cast<int64_t>(value);
    } else {
        wide = inValue.get<int64_t>();  // raises type_error for non-numbers
    }
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}
