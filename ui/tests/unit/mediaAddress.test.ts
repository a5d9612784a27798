import { describe, expect, it } from "vitest";
import { allowedMediaUrl, hostLocality } from "../../src/browser/mediaAddress";

describe("media addresses the page loads", () => {
  it("tells this computer and local networks from elsewhere, however the address is written", () => {
    const cases: Array<[string, string]> = [
      ["http://localhost/", "loopback"],
      ["http://app.localhost/", "loopback"],
      ["http://127.0.0.1/", "loopback"],
      ["http://127.9.9.9/", "loopback"],
      ["http://0x7f000001/", "loopback"],
      ["http://2130706433/", "loopback"],
      ["http://0.0.0.0/", "loopback"],
      ["http://[::1]/", "loopback"],
      ["http://[::ffff:127.0.0.1]/", "loopback"],
      ["http://10.1.2.3/", "private"],
      ["http://172.16.0.1/", "private"],
      ["http://172.31.255.255/", "private"],
      ["http://192.168.0.10/", "private"],
      ["http://169.254.169.254/", "private"],
      ["http://100.64.0.1/", "private"],
      ["http://[fd12::1]/", "private"],
      ["http://[fe80::1]/", "private"],
      ["http://[::ffff:192.168.1.1]/", "private"],
      ["http://printer.local/", "private"],
      ["http://172.32.0.1/", "public"],
      ["http://8.8.8.8/", "public"],
      ["http://[2001:db8::1]/", "public"],
      ["http://cdn.example.net/", "public"],
      ["http://localhost.example.net/", "public"],
    ];
    for (const [address, where] of cases) expect([address, hostLocality(new URL(address).hostname)]).toEqual([address, where]);
  });

  it("takes https and the backend's own origin, and local addresses only from a backend that is there", () => {
    const remote = "https://files.example.test";
    const loopback = "http://127.0.0.1:8080";
    const lan = "https://192.168.1.20";
    const cases: Array<[string | null | undefined, string, string | null]> = [
      ["https://cdn.example.net/t.png?sig=1", remote, "https://cdn.example.net/t.png?sig=1"],
      [" https://files.example.test/t.png ", remote, "https://files.example.test/t.png"],
      ["http://cdn.example.net/t.png", remote, null],
      ["http://127.0.0.1:6379/", remote, null],
      ["https://localhost:8443/t.png", remote, null],
      ["https://[::1]/t.png", remote, null],
      ["https://192.168.1.1/t.png", remote, null],
      ["https://user:pw@cdn.example.net/t.png", remote, null],
      ["data:image/png;base64,AAAA", remote, null],
      ["blob:https://files.example.test/uuid", remote, null],
      ["javascript:alert(1)", remote, null],
      ["/relative/t.png", remote, null],
      ["", remote, null],
      [null, remote, null],
      [undefined, remote, null],
      // A backend on this computer: its own origin over http, its local storage.
      ["http://127.0.0.1:8080/thumbs/t.png", loopback, "http://127.0.0.1:8080/thumbs/t.png"],
      ["http://127.0.0.1:9000/bucket/t.png", loopback, null],
      ["https://localhost:9443/bucket/t.png", loopback, "https://localhost:9443/bucket/t.png"],
      ["https://10.0.0.5/t.png", loopback, "https://10.0.0.5/t.png"],
      ["http://cdn.example.net/t.png", loopback, null],
      // A backend on the local network: that network, not this computer.
      ["https://192.168.1.30/t.png", lan, "https://192.168.1.30/t.png"],
      ["https://127.0.0.1/t.png", lan, null],
      // Without a usable backend origin only public https is taken.
      ["https://cdn.example.net/t.png", "not an origin", "https://cdn.example.net/t.png"],
      ["https://127.0.0.1/t.png", "not an origin", null],
    ];
    for (const [address, backend, expected] of cases) {
      expect([address, backend, allowedMediaUrl(address, backend)]).toEqual([address, backend, expected]);
    }
  });
});
