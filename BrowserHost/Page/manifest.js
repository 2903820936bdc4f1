// The plug-in's own description, from its folder: its actions and their
// labels in the page's language.

let actions = [];
let labels = {};

export const pluginActions = () => actions;
export const localized = (name) => labels[name] || name;
export const actionName = (id) => localized((actions.find((a) => a.id === id) || { name: id }).name);

// False when the manifest or the language's labels could not be read; what
// was read stays.
export async function loadPlugin(language) {
  try {
    const manifest = await (await fetch('/plugin/manifest.json')).json();
    actions = manifest.actions || [];
    const strings = await (await fetch(`/plugin/${language}.json`)).json();
    labels = strings.Localization || {};
    return true;
  } catch (error) {
    return false;
  }
}
