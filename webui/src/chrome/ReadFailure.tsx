// ReadFailure: a list whose read failed says so in place of its empty state; while the core is
// away it says that, whatever the backend wrapped the failure in.
import { CORE_AWAY, mainStore } from "../store/main";
import { useStore } from "../store/use";

export function ReadFailure({ error }: { error: string | null }) {
  const away = useStore(mainStore, (s) => s.coreAway);
  if (!error) return null;
  return (
    <div class="error-message read-failure" role="alert" data-testid="read-failure">
      {away ? CORE_AWAY : error}
    </div>
  );
}
