// ResetPanel: the danger zone's Delete All Data, sent at once without a confirmation.
import { mainStore } from "../../store/main";
import { actionAttributes } from "../../chrome/actions";

export function ResetPanel() {
  return (
    <div class="settings-section">
      <h3>Danger Zone</h3>
      <div class="danger-zone">
        <p>This will permanently delete all data: database, files, and identities. The server will restart. This action cannot be undone.</p>
        <button type="button" class="btn btn-danger btn-large" {...actionAttributes("settings.deleteIdentity")} onClick={() => void mainStore.getState().deleteIdentity()}>
          Delete All Data
        </button>
      </div>
    </div>
  );
}
