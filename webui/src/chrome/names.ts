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

// An input handler for a name field: what was typed, cut to the limit in the field too.
export function nameInput(set: (name: string) => void): (e: Event) => void {
  return (e) => {
    const field = e.currentTarget as HTMLInputElement;
    const fitted = fitName(field.value);
    if (fitted !== field.value) field.value = fitted;
    set(fitted);
  };
}
