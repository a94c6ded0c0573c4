// The local controller, as an outside party: starts a program with pipes on its standard streams,
// writes control-channel lines, reads the program's lines byte for byte, and answers its "midi_bank"
// lines with a "midi_bank_result" and its "midi_pattern" lines with a "midi_state".
import { spawn } from "node:child_process";

export class FakeController {
  constructor(program, args = []) {
    this.child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
    this.buffered = Buffer.alloc(0);
    this.waiters = [];
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    this.child.stdout.on("data", (chunk) => {
      this.buffered = Buffer.concat([this.buffered, chunk]);
      this.#wake();
    });
    this.child.stdout.on("end", () => {
      this.ended = true;
      this.#wake();
    });
  }

  #wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const wake of waiters) wake();
  }

  // Writes raw bytes: the caller chooses the line ending.
  write(bytes) {
    return new Promise((resolve, reject) => this.child.stdin.write(bytes, (error) => (error ? reject(error) : resolve())));
  }

  writeLine(text) {
    return this.write(text + "\n");
  }

  // The next line the program wrote, without its line feed, exactly as its bytes; null at the end.
  async readLine() {
    for (;;) {
      const end = this.buffered.indexOf(0x0a);
      if (end >= 0) {
        const line = this.buffered.subarray(0, end).toString("utf8");
        this.buffered = this.buffered.subarray(end + 1);
        return line;
      }
      if (this.ended) return null;
      await new Promise((resolve) => this.waiters.push(resolve));
    }
  }

  // The answer a controller gives to a line of the program, or null for a line that needs none.
  static answerTo(line) {
    const message = JSON.parse(line);
    if (message.type === "midi_bank") {
      return JSON.stringify({ type: "midi_bank_result", peer: message.peer, request: message.command.request,
                              result: { status: "unavailable" } });
    }
    if (message.type === "midi_pattern") {
      return JSON.stringify({ type: "midi_state", peer: message.peer, playback: message.command.playback,
                              sequence: message.command.sequence, state: "queued", clock: null });
    }
    return null;
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}
