// ContactPanel: the side panel of one contact; for now it names the contact it was opened for.
import type { Rec } from "../store/main";

export interface ContactPanelProps {
  contact: Rec;
}

export function ContactPanel({ contact }: ContactPanelProps) {
  return (
    <section data-testid="contact-panel" data-uid={contact.identity}>
      <h2>{contact.displayName}</h2>
    </section>
  );
}
