// AppIdentitiesDialog's create form: the alias field holds no more of a name than the core keeps
// and says so.
import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/preact";
import { AppIdentitiesDialog } from "./AppIdentitiesDialog";

afterEach(cleanup);

test("a name of two-byte letters is cut to the core's 47 bytes between characters, with the hint", () => {
  const view = render(<AppIdentitiesDialog app={{ vsid: new Uint8Array(32), name: "Notes", identities: [] }} />);
  fireEvent.click(view.getByText("Create new identity"));
  const field = view.getByTestId("app-create-alias") as HTMLInputElement;
  fireEvent.input(field, { target: { value: "é".repeat(30) } });
  expect(field.value).toBe("é".repeat(23));
  view.getByText(/A name keeps at most 47 bytes/);
});
