// The schema explorer on a scripted backend: each of its reads (types, a type's documents, a
// document's temporal records) that fails says why where the list would be, never "none".
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { cleanup, fireEvent, render, waitFor, type RenderResult } from "@testing-library/preact";
import { SchemaExplorer, SchemaSpecCache } from "./SchemaExplorer";
import { scriptedBackend, type ScriptedBackend } from "../../test/scripted-backend";

const SPECS = { note: { meta: { label: { en: "Note" } }, fields: { tags: { label: { en: "Tags" }, temporal: { table: "note_tags", key: "tag" } } } } };
const DOC = { hash: new Uint8Array(32).fill(7), name: "First note" };

let backend: ScriptedBackend | undefined;
beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  SchemaSpecCache.clear();
});
afterEach(() => {
  cleanup();
  backend?.shell.uninstall();
});

const openType = async (view: RenderResult) => {
  fireEvent.click(await waitFor(() => view.getByTestId("se-type-note")));
};
const openDoc = async (view: RenderResult) => {
  await openType(view);
  fireEvent.click(await waitFor(() => view.getByText("First note")));
};

describe("schema explorer reads", () => {
  // Each: the answers that differ, the steps to the list, the text shown, whether it is a failure
  // (said as an alert) and the empty-list text that must not show beside a failure.
  const table: [string, Record<string, unknown>, (v: RenderResult) => Promise<void>, string, boolean, string | null][] = [
    ["types fail", { "schema.allCapabilities": new Error("store closed") }, async () => {}, "store closed", true, null],
    ["documents fail", { "schema.documents": new Error("documents unreadable") }, openType, "documents unreadable", true, "No documents found"],
    ["temporal records fail", { "schema.temporal": new Error("no such table") }, openDoc, "no such table", true, "No temporal records"],
    ["no documents", { "schema.documents": [] }, openType, "No documents found", false, null],
    ["no temporal records", {}, openDoc, "No temporal records", false, null],
  ];
  test.each(table)("%s", async (_, answers, steps, shown, failed, absent) => {
    backend = await scriptedBackend({ "schema.allCapabilities": SPECS, "schema.documents": [DOC], "schema.temporal": [], ...answers });
    const view = render(<SchemaExplorer />);
    await steps(view);
    const text = await waitFor(() => view.getByText(shown));
    expect(text.closest("[role=alert]") !== null).toBe(failed);
    if (absent) expect(view.queryByText(absent)).toBeNull();
  });
});
