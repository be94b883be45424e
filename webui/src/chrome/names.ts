// How long a name may be: the core keeps 47 bytes of UTF-8 (its slot holds 48 with the end
// mark), so a field for a name takes no more than that and says so.
export const NAME_MAX_BYTES = 47;

export const NAME_LIMIT_HINT = `A name keeps at most ${NAME_MAX_BYTES} bytes: ${NAME_MAX_BYTES} plain letters, fewer accented or other ones.`;

const bytesOf = (text: string) => new TextEncoder().encode(text).length;

// The longest start of text within the limit, never cutting a character in two.
export function fitName(text: string): string {
  if (bytesOf(text) <= NAME_MAX_BYTES) return text;
  let out = "";
  for (const ch of text) {
    if (bytesOf(out + ch) > NAME_MAX_BYTES) break;
    out += ch;
  }
  return out;
}

// Near the limit some characters no longer fit (one takes up to 4 bytes), so a field cuts what is
// typed from there on: the hint shows from there on too, never after a silent cut.
export const atNameLimit = (text: string) => bytesOf(text) > NAME_MAX_BYTES - 4;

const letters = new Intl.Segmenter(undefined, { granularity: "grapheme" });

// The longest start of text, in whole letters (an emoji with its joiners is one), within bytes.
function fitLetters(text: string, bytes: number): string {
  let out = "";
  for (const { segment } of letters.segment(text)) {
    if (bytesOf(out + segment) > bytes) break;
    out += segment;
  }
  return out;
}

// An input handler for a name field showing value (what it held before this input). What was
// typed or pasted goes in where it was put as far as it fits; letters that do not fit are refused
// there, so the rest of the name and the caret stay where they were.
export function nameInput(value: string, set: (name: string) => void): (e: Event) => void {
  return (e) => {
    const field = e.currentTarget as HTMLInputElement;
    const now = field.value;
    if (bytesOf(now) <= NAME_MAX_BYTES) return set(now);
    // The insertion ends at the caret, and what follows the caret is the old value's end; it
    // starts where the old value and the new one part.
    const end = field.selectionEnd ?? now.length;
    const tail = now.length - end;
    let start = 0;
    while (start < end && start < value.length - tail && value[start] === now[start]) start++;
    const head = now.slice(0, start);
    const rest = now.slice(end);
    const put = fitLetters(now.slice(start, end), NAME_MAX_BYTES - bytesOf(head + rest));
    const fitted = head + put + rest;
    field.value = fitted;
    const caret = start + put.length;
    field.setSelectionRange(caret, caret);
    set(fitted);
  };
}
