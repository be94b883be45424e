// ErrorBlock: a tab's error text with the small button that clears it.
export function ErrorBlock({ text, onClear }: { text: string | null; onClear(): void }) {
  if (!text) return null;
  return (
    <div class="error-message" data-testid="settings-error" role="alert">
      <span>{text}</span>
      <button type="button" class="btn btn-small" aria-label="Dismiss" onClick={onClear}>
        ×
      </button>
    </div>
  );
}
