// Which backend origin the page considers itself connected to; used to name
// the server in the "cannot reach" sentence.
import { fallbackCurrentOrigin } from "./fallbackOrigin";
import { shellConnectedServerOrigin } from "./serverUrl";
import { isDesktopShell } from "./shellIpc";

export function connectedServerOrigin(): string {
  return isDesktopShell() ? shellConnectedServerOrigin() : fallbackCurrentOrigin();
}
