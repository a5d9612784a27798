// What commands do when the page runs in an ordinary browser instead of the
// desktop shell. Only the answers that need no backend and no desktop are
// given here; every other command is refused with a plain error naming it.
import { fallbackCurrentOrigin } from "./fallbackOrigin";
import { DEFAULT_SERVER_URL } from "./serverUrl";

export async function browserFallback(command: string, _args: Record<string, unknown>): Promise<unknown> {
  switch (command) {
    case "get_backend_settings": {
      const serverUrl = fallbackCurrentOrigin();
      return { serverUrl, defaultServerUrl: DEFAULT_SERVER_URL, isDefault: serverUrl === DEFAULT_SERVER_URL };
    }
    case "current_deep_link_intents":
      return [];
    default:
      throw new Error(`Unsupported command in web fallback: ${command}`);
  }
}
