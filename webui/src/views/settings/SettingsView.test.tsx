// The settings view's own reads on a scripted backend: a relay list or DHT status the core could
// not give says why in place of "none", and is read again once the backend reaches its core.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { SettingsView } from "./SettingsView";
import { CORE_AWAY, mainStore } from "../../store/main";
import { flush } from "../../test/fake-shell";
import { scriptedBackend, type ScriptedBackend } from "../../test/scripted-backend";

let backend: ScriptedBackend | undefined;
beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  backend?.shell.uninstall();
});

const away = (on: boolean) =>
  act(() =>
    mainStore.setState((s) => {
      s.coreAway = on;
    }),
  );

describe("settings while the core is away", () => {
  test("the relay tab says the core can't be reached, not that there are no relays, and reads again when it is back", async () => {
    backend = await scriptedBackend({
      "vorn identity.list": [],
      "vorn relay.list": new Error("vorn relay.list: disconnected"),
      "dht.status": new Error("dht.status: disconnected"),
      "vorn connection.list": [],
    });
    await away(true);
    const view = render(<SettingsView />);
    fireEvent.click(view.getByTestId("relay-tab"));
    await waitFor(() => view.getByText(CORE_AWAY));
    expect(view.queryByText("No relay servers configured")).toBeNull();

    backend.answers["vorn relay.list"] = [];
    backend.answers["dht.status"] = { state: "ready" };
    await away(false);
    await waitFor(() => view.getByText("No relay servers configured"));
    await flush();
    expect(view.queryByRole("alert")).toBeNull();
  });
});
