// SettingsView: the operator's tabs over the running core and the document store. Relay, identity
// and DHT state live here and survive tab switches; each panel lives only while its tab is shown.
import { mainStore } from "../../store/main";
import { useStore } from "../../store/use";
import { Tabs, type TabDef } from "./Tabs";
import { useSettingsModel } from "./model";
import { dhtDot, relayDot, type Dot } from "./derive";
import { ConnectionsPanel } from "./ConnectionsPanel";
import { IcePoolPanel } from "./IcePoolPanel";
import { RelayPanel } from "./RelayPanel";
import { DhtPanel } from "./DhtPanel";
import { SchemaExplorer } from "./SchemaExplorer";
import { ResetPanel } from "./ResetPanel";
import "./settings.css";

// Read as part of its tab's name: the colour alone says nothing to many.
const TabDot = ({ dot }: { dot: Dot }) => <span class={`tab-dot ${dot.cls}`} title={dot.title} role="img" aria-label={dot.title} />;

export function SettingsView() {
  const model = useSettingsModel();
  const connections = useStore(mainStore, (s) => s.connections.list.length);
  const tabs: TabDef[] = [
    { key: "connections", testid: "connections-tab", label: <>Connections <span class="tab-count">{connections}</span></> },
    { key: "ice", testid: "ice-tab", label: "ICE" },
    { key: "relay", testid: "relay-tab", label: <>Relay <TabDot dot={relayDot(model.relay.list)} /></> },
    { key: "dht", testid: "dht-tab", label: <>DHT <TabDot dot={dhtDot(model.dht.status)} /></> },
    { key: "schema", testid: "schema-tab", label: "Schema" },
    { key: "reset", label: "Reset" },
  ];
  return (
    <section class="settings-container" data-testid="view-settings">
      <Tabs tabs={tabs}>
        {(key) =>
          key === "connections" ? <ConnectionsPanel />
          : key === "ice" ? <IcePoolPanel />
          : key === "relay" ? <RelayPanel model={model} />
          : key === "dht" ? <DhtPanel model={model} />
          : key === "schema" ? <SchemaExplorer />
          : <ResetPanel />
        }
      </Tabs>
    </section>
  );
}
