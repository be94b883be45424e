// JoinIdentityDialog: the join flow in the modal host, opened from the People view's menu.
// Closing it keeps the flow where it is; Cancel ends the flow.
import { useEffect } from "preact/hooks";
import { ArrowLeft } from "lucide-preact";
import { mainStore } from "../../store/main";
import { uiStore } from "../../store/ui";
import { JoinStates } from "./JoinStates";
import styles from "./onboarding.module.css";

export function JoinIdentityDialog() {
  useEffect(() => {
    if (mainStore.getState().joinIdentity.status === "idle") void mainStore.getState().joinIdentity.start();
  }, []);
  const close = () => uiStore.getState().modal.pop();
  const cancel = async () => {
    close();
    await mainStore.getState().joinIdentity.cancel();
  };
  return (
    <div class={styles.dialog}>
      <JoinStates
        testIds={false}
        success={
          <button type="button" class={styles.primary} onClick={close}>
            Done
          </button>
        }
        back={
          <button type="button" class={styles.secondary} onClick={() => void cancel()}>
            <ArrowLeft size={16} /> Cancel
          </button>
        }
      />
    </div>
  );
}
