// ReadFailure: a list whose read failed says so in place of its empty state; a read of the core
// while it is away says that, whatever the backend wrapped the failure in.
import { CORE_AWAY, mainStore } from "../store/main";
import { useStore } from "../store/use";

export function ReadFailure({ error, ofCore = true }: { error: string | null; ofCore?: boolean }) {
  const away = useStore(mainStore, (s) => s.coreAway);
  if (!error) return null;
  return (
    <div class="error-message read-failure" role="alert" data-testid="read-failure">
      {away && ofCore ? CORE_AWAY : error}
    </div>
  );
}
