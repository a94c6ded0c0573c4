// The remote relay, as an outside party: a WebSocket server on 127.0.0.1 that sends relay messages
// to the publisher that connects, malformed ones when asked, and records every text and binary
// message the publisher sends back.
import { WebSocketServer } from "ws";

export class ScriptedRelay {
  // `grants`: upgrade reply headers that grant the publisher's features, such as
  // "x-brindlex-media-fanout".
  static async start(grants = []) {
    const relay = new ScriptedRelay();
    relay.server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    relay.server.on("headers", (headers) => headers.push(...grants.map((name) => `${name}: 1`)));
    await new Promise((resolve) => relay.server.on("listening", resolve));
    relay.connected = new Promise((resolve) => relay.server.on("connection", (socket) => {
      relay.socket = socket;
      socket.on("message", (data, isBinary) => {
        relay.received.push(isBinary ? { binary: Buffer.from(data) } : { text: data.toString("utf8") });
        relay.#wake();
      });
      resolve(socket);
    }));
    return relay;
  }

  constructor() {
    this.received = [];
    this.taken = 0;
    this.waiters = [];
  }

  get url() {
    return `ws://127.0.0.1:${this.server.address().port}/`;
  }

  #wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const wake of waiters) wake();
  }

  sendText(text) {
    this.socket.send(text, { binary: false });
  }

  sendBinary(bytes) {
    this.socket.send(bytes, { binary: true });
  }

  // A message that no reader takes: cut short, so that it is not JSON at all.
  sendMalformed(text = '{"type":"ping"}') {
    this.sendText(text.slice(0, -1));
  }

  // The next text message not taken yet, in the order they came.
  async nextText(timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      while (this.taken < this.received.length) {
        const message = this.received[this.taken++];
        if (message.text !== undefined) return message.text;
      }
      if (Date.now() > deadline) throw new Error("no text from the publisher");
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 200);
      });
    }
  }

  async waitForReplies(count, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    while (this.received.length < count) {
      if (Date.now() > deadline) throw new Error(`only ${this.received.length} of ${count} replies`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 200);
      });
    }
    return this.received;
  }

  async stop() {
    for (const client of this.server.clients) client.close(1000);
    await new Promise((resolve) => this.server.close(resolve));
  }
}
