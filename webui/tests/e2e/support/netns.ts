// Two network namespaces joined by a veth pair (10.77.0.1 and 10.77.0.2, a default route on
// each side), held open by a sleeping process each; programs enter them with nsenter. Nothing
// here touches the machine's own interfaces beyond the pair's short stay before it is moved.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { readlinkSync } from "node:fs";
import { randomBytes } from "node:crypto";

export interface NetnsPair {
  pids: [number, number];
  addrs: [string, string];
  // The command prefix that runs a program inside side i.
  enter(i: 0 | 1): string[];
  close(): void;
}

const ip = (args: string[], pid?: number) =>
  execFileSync(pid === undefined ? "ip" : "nsenter", pid === undefined ? args : ["-t", String(pid), "-n", "ip", ...args], { stdio: "pipe" });

async function holder(): Promise<ChildProcess> {
  const own = readlinkSync("/proc/self/ns/net");
  const child = spawn("unshare", ["-n", "sleep", "3600"], { stdio: "ignore" });
  const end = Date.now() + 5000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`unshare exited ${child.exitCode}`);
    try {
      if (child.pid && readlinkSync(`/proc/${child.pid}/ns/net`) !== own) return child;
    } catch {
      // not there yet
    }
    if (Date.now() > end) throw new Error("the namespace never appeared");
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The pair, or the reason where namespaces or veth pairs are refused.
export async function netnsPair(): Promise<NetnsPair | string> {
  const held: ChildProcess[] = [];
  const close = () => {
    for (const c of held) if (c.exitCode === null) c.kill("SIGKILL");
  };
  const tag = randomBytes(3).toString("hex");
  try {
    held.push(await holder(), await holder());
    const pids = held.map((c) => c.pid!) as [number, number];
    const names = [`vna${tag}`, `vnb${tag}`];
    ip(["link", "add", names[0], "type", "veth", "peer", "name", names[1]]);
    const addrs: [string, string] = ["10.77.0.1", "10.77.0.2"];
    for (const i of [0, 1]) {
      ip(["link", "set", names[i], "netns", String(pids[i])]);
      ip(["link", "set", "lo", "up"], pids[i]);
      ip(["addr", "add", `${addrs[i]}/24`, "dev", names[i]], pids[i]);
      ip(["link", "set", names[i], "up"], pids[i]);
      ip(["route", "add", "default", "dev", names[i]], pids[i]);
    }
    return { pids, addrs, enter: (i) => ["nsenter", "-t", String(pids[i]), "-n", "--"], close };
  } catch (e) {
    try {
      ip(["link", "del", `vna${tag}`]);
    } catch {
      // never made, or already gone with its namespace
    }
    close();
    return `network namespaces refused here: ${(e as Error).message.split("\n")[0]}`;
  }
}
