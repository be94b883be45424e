// IntroduceDialog: introducing one contact to others; for now it names the contact.
import type { Rec } from "../store/main";

export interface IntroduceDialogProps {
  contact: Rec;
}

export function IntroduceDialog({ contact }: IntroduceDialogProps) {
  return (
    <section data-testid="introduce-dialog" data-uid={contact.identity}>
      <h2>Introduce {contact.displayName}</h2>
    </section>
  );
}
