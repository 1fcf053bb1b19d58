// ESM entry: the same functions as the CommonJS entry.
import { createRequire } from 'node:module';

const addon = createRequire(import.meta.url)('./index.js');

export const { execvp, doNotCloseOnExit } = addon;
export default addon;
