// IdentityPanel: the side panel of one own identity; for now it names the identity it was
// opened for.
export interface IdentityPanelProps {
  hash: string;
  name?: string;
  onSaved?: () => void;
}

export function IdentityPanel({ hash, name }: IdentityPanelProps) {
  return (
    <section data-testid="identity-panel" data-hash={hash}>
      <h2>{name || hash.slice(0, 8) + "..."}</h2>
    </section>
  );
}
