// Drives vqbridge as a page's extension would: the native-messaging channel, the transport
// handshake, Thrift calls in TJSON written by hand, then Chromium's proxy and a header
// rule so that tabs reach a GOST TLS site through the host. Every step is reported to
// the test's loopback endpoint (config.json, written by the test next to this file).

let config;

async function report(step, value) {
  await fetch(`http://127.0.0.1:${config.reportPort}/${step}`, {method: "POST", body: JSON.stringify(value ?? null)});
}

// TJSON values: {"str": ...}, {"i32": ...}, {"rec": {id: value}}, {"lst": [type, count, ...]}.
function decode(type, value) {
  switch (type) {
    case "rec":
      return Object.fromEntries(Object.entries(value).map(([id, field]) => [id, decodeField(field)]));
    case "lst": {
      const [itemType, , ...items] = value;
      return items.map((item) => decode(itemType, item));
    }
    default:
      return value;
  }
}

function decodeField(field) {
  const [type, value] = Object.entries(field)[0];
  return decode(type, value);
}

class ThriftError extends Error {
  constructor(kind, fields) {
    super(`${kind}: ${JSON.stringify(fields)}`);
    this.kind = kind;
    this.fields = fields;
  }
}

// One multiplexed channel; calls on it are answered in order.
class Channel {
  constructor(port, number) {
    this.port = port;
    this.number = number;
    this.seqid = 0;
    this.pending = [];
  }

  call(method, args = {}) {
    const seqid = ++this.seqid;
    this.port.postMessage({type: 2, channel: this.number, payload: [1, method, 1, seqid, args]});
    return new Promise((resolve, reject) => this.pending.push({seqid, resolve, reject}));
  }

  deliver([, , type, seqid, body]) {
    const call = this.pending.shift();
    if (!call || call.seqid !== seqid) throw new Error(`reply ${seqid} out of order`);
    if (type === 3) call.reject(new ThriftError("application", decode("rec", body)));
    else if ("0" in body) call.resolve(decodeField(body["0"]));
    else if ("1" in body) call.reject(new ThriftError("service", decodeField(body["1"])));
    else call.resolve(undefined);
  }

  fail(error) {
    for (const call of this.pending.splice(0)) call.reject(error);
  }
}

function openHost() {
  const port = chrome.runtime.connectNative(config.hostName);
  const channels = [new Channel(port, 0), new Channel(port, 1)];
  const handshake = new Promise((resolve, reject) => {
    port.onMessage.addListener((message) => {
      if (message.type === 0) {
        port.postMessage({
          type: 0,
          transportVersion: {major: 2, minor: 0, patch: 0},
          apiVersion: {major: 2, minor: 0, patch: 0},
          paths: {loginPage: chrome.runtime.getURL("login.html"), errorPage: chrome.runtime.getURL("error.html")},
        });
        resolve(message);
      } else if (message.type === 2) {
        channels[message.channel].deliver(message.payload);
      }
    });
    port.onDisconnect.addListener(() => {
      const reason = chrome.runtime.lastError?.message ?? "";
      const error = new Error(`native host disconnected: ${reason}`);
      reject(error);
      channels.forEach((channel) => channel.fail(error));
      report("disconnected", reason);
    });
  });
  return {handshake, api: channels[0], events: channels[1]};
}

async function eventLoop(events) {
  const getters = {1: "tokenConnected", 2: "tokenDisconnected", 3: "logEntry"};
  for (;;) {
    const kind = await events.call("waitForEvent");
    const value = await events.call(getters[kind]);
    if (kind !== 3) await report(getters[kind], value);
  }
}

// The tab's final state once its URL satisfies `accept` and it has loaded.
function openTab(url, accept) {
  return new Promise((resolve) => {
    let id;
    const listener = (tabId, change, tab) => {
      report("trace", {tabId, change, url: tab.url});
      if (tabId === id && tab.status === "complete" && accept(tab.url)) {
        chrome.tabs.onUpdated.removeListener(listener);
        resolve(tab);
      }
    };
    chrome.tabs.onUpdated.addListener(listener);
    chrome.tabs.create({url}).then((tab) => (id = tab.id), (e) => report("failure", `tabs.create: ${e.message}`));
  });
}

async function main() {
  config = await (await fetch(chrome.runtime.getURL("config.json"))).json();
  const {handshake, api, events} = openHost();
  await report("handshake", await handshake);

  const tokens = await api.call("queryTokens");
  const token = tokens[0]["1"];
  await api.call("startEventLoop");
  const certs = await api.call("queryCerts", {1: {str: JSON.stringify({tags: [0], tokenGuids: [token]})}});
  const cert = certs[0];
  await api.call("login", {1: {str: token}, 2: {str: config.pin}});
  await api.call("connect", {1: {str: "localhost"}, 2: {i32: config.site}, 3: {str: cert["1"]}});
  const info = await api.call("proxyInfo");
  await report("connected", {tokens: tokens.map((t) => t["1"]), cert: cert["1"], certTokenGuid: cert["4"],
                             proxyPort: info["1"], authLength: info["2"].length});

  // The trusted store's roots together exceed what the browser takes in one message.
  try {
    const roots = await api.call("queryCerts", {1: {str: JSON.stringify({tags: [1]})}});
    await report("largeAnswer", {count: roots.length});
  } catch (e) {
    await report("largeAnswer", {error: e.kind, fields: e.fields, nativeInfo: await api.call("nativeInfo")});
  }

  await chrome.proxy.settings.set({
    scope: "regular",
    value: {
      mode: "fixed_servers",
      rules: {
        singleProxy: {scheme: "http", host: "127.0.0.1", port: info["1"]},
        // Loopback is bypassed unless told otherwise; the report endpoint stays direct
        // (later rules take precedence).
        bypassList: ["<-loopback>", `127.0.0.1:${config.reportPort}`],
      },
    },
  });
  const sites = [`|http://localhost:${config.site}/`, `|http://127.0.0.1:${config.site}/`];
  await chrome.declarativeNetRequest.updateSessionRules({
    addRules: sites.map((urlFilter, i) => ({
      id: i + 1,
      action: {type: "modifyHeaders",
               requestHeaders: [{header: "X-Vqbridge-Proxy-Auth", operation: "set", value: info["2"]}]},
      condition: {urlFilter, resourceTypes: ["main_frame", "sub_frame", "xmlhttprequest", "other"]},
    })),
  });

  const pageUrl = `http://localhost:${config.site}/page?from=chromium`;
  const page = await openTab(pageUrl, (url) => url === pageUrl);
  const [{result: text}] = await chrome.scripting.executeScript({
    target: {tabId: page.id},
    func: () => (document.querySelector("pre") ?? document.body).innerText,
  });
  await report("page", {url: page.url, title: page.title, text});

  const login = chrome.runtime.getURL("login.html");
  const unconnected = await openTab(`http://127.0.0.1:${config.site}/x`, (url) => url.startsWith(login));
  await report("login", {url: unconnected.url});

  eventLoop(events).catch((e) => report("failure", `event loop: ${e.message}`));
  await report("ready");
}

main().catch((e) => report("failure", `${e.message}\n${e.stack}`));
