// LatestSender: one control's changes reach the core one at a time, and only the newest of those
// made meanwhile, so the core ends on what the screen shows. A refusal drops what waits, reads
// back what the core holds and shows it unless the user changed something since.
export interface LatestSenderHooks<T> {
  send(value: T): Promise<string | null>;
  readBack(): Promise<T | null>;
  show(value: T): void;
  refused(message: string): void;
}

export class LatestSender<T> {
  private waiting: { value: T } | null = null;
  private changes = 0;
  private running: Promise<void> | null = null;

  constructor(private readonly hooks: LatestSenderHooks<T>) {}

  change(value: T): void {
    this.changes++;
    this.waiting = { value };
    if (!this.running) this.running = this.run().finally(() => (this.running = null));
  }

  // Resolves once nothing is in flight or waiting.
  idle(): Promise<void> {
    return this.running ?? Promise.resolve();
  }

  private async run(): Promise<void> {
    while (this.waiting) {
      const { value } = this.waiting;
      this.waiting = null;
      const error = await this.hooks.send(value).catch((e: unknown) => String(e));
      if (error === null) continue;
      this.waiting = null;
      const seen = this.changes;
      const held = await this.hooks.readBack().catch(() => null);
      if (held !== null && seen === this.changes) this.hooks.show(held);
      this.hooks.refused(error);
    }
  }
}
