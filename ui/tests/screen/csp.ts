// The content security policy the desktop shell sends with every page; one
// copy, in config/app.json, shared with the program's build.
import { contentSecurityPolicy } from "../../../config/app.json";

export const PAGE_CSP: string = contentSecurityPolicy;
