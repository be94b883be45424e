// The join flow's screens by status, shared by onboarding and JoinIdentityDialog; the two differ
// only in their closing buttons, given by the caller.
import type { ComponentChildren } from "preact";
import { CircleCheck, Info, Link, User } from "lucide-preact";
import { mainStore, type Rec } from "../../store/main";
import { useStore } from "../../store/use";
import styles from "./onboarding.module.css";

export interface JoinStatesProps {
  testIds: boolean; // onboarding's buttons carry test hooks, the dialog's do not
  success: ComponentChildren; // the button that ends a successful join
  back?: ComponentChildren; // the button under the other states
}

export function JoinStates({ testIds, success, back }: JoinStatesProps) {
  const join = useStore(mainStore, (s) => s.joinIdentity);
  const nearby = useStore(mainStore, (s) => s.discovery.local.list);
  const identity = useStore(mainStore, (s) => s.identity);
  const pick = (entry: Rec) => void mainStore.getState().joinIdentity.sendRequest(entry);
  let body: ComponentChildren = null;
  switch (join.status) {
    case "searching":
      body = (
        <>
          <p>Looking for your other instance on the local network...</p>
          {nearby.length === 0 ? (
            <p class={styles.note}>
              <Info size={16} /> Make sure your other instance is on the same network and the Dashboard is open.
            </p>
          ) : (
            <>
              <h3>Select your identity:</h3>
              <div class={styles.choices}>
                {nearby.map((entry, i) => (
                  <button
                    key={String(entry.ruid ?? i)}
                    type="button"
                    class={styles.choice}
                    data-testid={testIds ? "join-nearby-identity" : undefined}
                    onClick={() => pick(entry)}
                  >
                    <User size={18} /> {entry.name}
                  </button>
                ))}
              </div>
            </>
          )}
          {back}
        </>
      );
      break;
    case "requesting":
    case "waiting":
      body = (
        <>
          <div class={styles.spinner} />
          <p>
            {join.status === "requesting"
              ? "Sending join request..."
              : `Waiting for ${join.targetIdentity?.name || "other side"} to accept...`}
          </p>
          <p class={styles.hint}>Check the other instance for a join request notification.</p>
          {back}
        </>
      );
      break;
    case "success":
      body = (
        <>
          <CircleCheck size={48} class={styles.successIcon} />
          <h3>Identity Joined!</h3>
          <p>You can now use this instance as {identity?.name || "your identity"}.</p>
          {success}
        </>
      );
      break;
    case "error":
      body = (
        <>
          <p class={styles.errorText} role="alert">{join.error}</p>
          <button
            type="button"
            class={styles.secondary}
            data-testid={testIds ? "join-retry-button" : undefined}
            onClick={() => void mainStore.getState().joinIdentity.start()}
          >
            Try Again
          </button>
          {back}
        </>
      );
      break;
  }
  return (
    <div class={styles.join}>
      <header class={styles.joinHeader}>
        <Link size={24} />
        <h2>Join Existing Identity</h2>
      </header>
      {body}
    </div>
  );
}
