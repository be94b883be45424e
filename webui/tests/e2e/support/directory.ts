// The directory double (directory-double.mjs) as a child process, optionally inside a network
// namespace: its port, the requests it saw, and switching it off and on.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { fileURLToPath } from "node:url";

export class Directory {
  port = 0;
  readonly seen: { op: string; args: any[] }[] = [];
  private child!: ChildProcessWithoutNullStreams;

  async start(host = "127.0.0.1", prefix: string[] = []): Promise<void> {
    const script = fileURLToPath(new URL("./directory-double.mjs", import.meta.url));
    const [command, ...rest] = [...prefix, process.execPath, script, host];
    this.child = spawn(command, rest, { stdio: ["pipe", "pipe", "pipe"], cwd: process.cwd() });
    let text = "";
    this.port = await new Promise<number>((resolve, reject) => {
      this.child.on("exit", (code) => reject(new Error(`directory double exited ${code}`)));
      this.child.stdout.on("data", (d: Buffer) => {
        text += d.toString();
        let nl: number;
        while ((nl = text.indexOf("\n")) >= 0) {
          const line = JSON.parse(text.slice(0, nl));
          text = text.slice(nl + 1);
          if ("port" in line) resolve(line.port);
          else if ("op" in line) this.seen.push(line);
        }
      });
    });
  }

  down(): void {
    this.child.stdin.write("down\n");
  }

  up(): void {
    this.child.stdin.write("up\n");
  }

  async stop(): Promise<void> {
    if (!this.child || this.child.exitCode !== null) return;
    const gone = new Promise((r) => this.child.once("exit", r));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 3000);
    await gone;
    clearTimeout(timer);
  }
}
