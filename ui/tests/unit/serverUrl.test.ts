import { describe, expect, it } from "vitest";
import appConfig from "../../../config/app.json";
import { DEFAULT_SERVER_URL, normalizeServerUrl } from "../../src/lib/serverUrl";

describe("normalizeServerUrl", () => {
  const accepted: Array<[string, string]> = [
    ["https://files.example.com", "https://files.example.com"],
    ["  https://files.example.com/  ", "https://files.example.com"],
    ["HTTPS://Files.Example.COM", "https://files.example.com"],
    ["https://files.example.com:443/", "https://files.example.com"],
    ["https://files.example.com:8443", "https://files.example.com:8443"],
    ["http://localhost:8080", "http://localhost:8080"],
    ["http://LOCALHOST:8080/", "http://localhost:8080"],
    ["http://127.0.0.1:3000", "http://127.0.0.1:3000"],
    ["http://[::1]:9000", "http://[::1]:9000"],
    ["http://localhost:80", "http://localhost"],
    // An empty query or fragment marker is not a query or a fragment.
    ["https://files.example.com/?", "https://files.example.com"],
    ["https://files.example.com/#", "https://files.example.com"],
  ];
  it.each(accepted)("accepts %j as %j", (input, origin) => {
    expect(normalizeServerUrl(input)).toBe(origin);
  });

  const refused: Array<[string, string | RegExp]> = [
    ["", "Server URL is required."],
    ["   ", "Server URL is required."],
    ["files.example.com", /^Server URL is invalid: .+/],
    ["https://", /^Server URL is invalid: .+/],
    ["ftp://files.example.com", "Unsupported server protocol 'ftp'."],
    ["file:///etc/passwd", "Unsupported server protocol 'file'."],
    ["http://files.example.com", "Connection URLs require HTTPS outside this computer."],
    ["http://192.168.1.10:8080", "Connection URLs require HTTPS outside this computer."],
    // Look-alikes of this computer are remote hosts.
    ["http://localhost.example.com", "Connection URLs require HTTPS outside this computer."],
    ["http://127.0.0.2", "Connection URLs require HTTPS outside this computer."],
    ["https://user@files.example.com", "Server URL cannot include credentials."],
    ["https://user:secret@files.example.com", "Server URL cannot include credentials."],
    ["https://:secret@files.example.com", "Server URL cannot include credentials."],
    ["https://files.example.com/api", "Server URL must be a root server origin."],
    ["https://files.example.com/?next=1", "Server URL must be a root server origin."],
    ["https://files.example.com/#top", "Server URL must be a root server origin."],
    ["http://localhost:8080/api/desktop-transfer/v1", "Server URL must be a root server origin."],
  ];
  it.each(refused)("refuses %j", (input, message) => {
    expect(() => normalizeServerUrl(input)).toThrow(message);
  });

  it("tests the scheme before anything else about the host", () => {
    // An http address on a remote host with credentials reports the HTTPS rule first.
    expect(() => normalizeServerUrl("http://u:p@files.example.com/x")).toThrow(
      "Connection URLs require HTTPS outside this computer.",
    );
  });

  it("takes the default origin from the shared application defaults", () => {
    expect(DEFAULT_SERVER_URL).toBe(appConfig.defaultServerUrl);
    expect(normalizeServerUrl(DEFAULT_SERVER_URL)).toBe(DEFAULT_SERVER_URL);
  });
});
