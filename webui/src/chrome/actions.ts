// ActionRegistry: the page's named actions; controls take their data-action, data-testid,
// aria-label and title from here.
export interface ActionInfo {
  label: string;
  description?: string;
  shortcut?: string;
  category?: string;
}

const A = (label: string, description: string, category: string, shortcut?: string): ActionInfo =>
  shortcut ? { label, description, shortcut, category } : { label, description, category };

export const ActionRegistry: Record<string, ActionInfo> = {
  "nav.people": A("People", "View contacts and friend requests", "Navigation", "g p"),
  "nav.settings": A("Settings", "App settings and preferences", "Navigation", "g s"),
  "nav.apps": A("Apps", "Manage app permissions", "Navigation", "g a"),
  "contact.add": A("Add Contact", "Add to contact book", "Contact"),
  "contact.view": A("View Contact", "View contact details", "Contact"),
  "contact.sendRequest": A("Send Friend Request", "Send a friend request to this person", "Contact"),
  "contact.acceptRequest": A("Accept Request", "Accept friend request", "Contact"),
  "contact.declineRequest": A("Decline Request", "Decline friend request", "Contact"),
  "contact.remove": A("Remove Contact", "Remove this contact from your contact list", "Contact"),
  "directory.publish": A("Publish", "Publish your identity to the global directory", "Directory"),
  "directory.unpublish": A("Unpublish", "Remove your identity from the global directory", "Directory"),
  "directory.search": A("Search Directory", "Search for people in the global directory", "Directory"),
  "settings.refresh": A("Refresh", "Refresh data", "Settings"),
  "settings.relay.add": A("Add Relay", "Add a relay server", "Settings"),
  "settings.relay.remove": A("Remove Relay", "Remove a relay server", "Settings"),
  "settings.theme.system": A("System Theme", "Follow system theme preference", "Settings"),
  "settings.theme.light": A("Light Theme", "Use light theme", "Settings"),
  "settings.theme.dark": A("Dark Theme", "Use dark theme", "Settings"),
  "settings.deleteIdentity": A(
    "Delete All Data",
    "Permanently delete all data including identity, files, and database",
    "Settings",
  ),
  "settings.disconnect": A("Disconnect", "Disconnect from a peer", "Settings"),
  "identity.create": A("Create Identity", "Create a new identity document", "Identity"),
  "identity.addSigner": A("Add Signer", "Add a device/signer to this identity", "Identity"),
  "identity.removeSigner": A("Remove Signer", "Remove a device/signer from this identity", "Identity"),
  "app.search": A("Search", "Search contacts", "App", "/"),
  "app.inspect": A("Inspect Document", "View raw document data (debug)", "Debug"),
  "file.upload": A("Upload File", "Attach a file", "File"),
  "file.view": A("View Image", "Open image viewer", "File"),
  "form.submit": A("Submit", "Submit form", "Form", "Ctrl+Enter"),
  "form.cancel": A("Cancel", "Close without saving", "Form", "Escape"),
};

export function actionInfo(id: string): { label: string; description?: string } {
  const known = ActionRegistry[id];
  if (known) return known.description ? { label: known.label, description: known.description } : { label: known.label };
  const parts = id.split(".");
  const last = parts.pop() ?? "";
  const head = last.charAt(0).toUpperCase() + last.slice(1);
  return { label: [head, ...parts].join(" ") };
}

// For a control whose own text names it: the action's attributes without the label, so that
// what it is called is what it shows.
export function shownActionAttributes(id: string): Record<string, string> {
  const { "aria-label": _label, ...rest } = actionAttributes(id);
  return rest;
}

export function actionAttributes(id: string): Record<string, string> {
  const info = actionInfo(id);
  const attrs: Record<string, string> = {
    "data-action": id,
    "data-testid": id.replaceAll(".", "-"),
    "aria-label": info.label,
  };
  if (info.description) attrs.title = info.description;
  return attrs;
}
