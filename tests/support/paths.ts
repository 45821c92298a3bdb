// Where the build put its outputs; the test command sets VELOCRIN_BUILD_DIR.
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const BUILD_DIR = process.env.VELOCRIN_BUILD_DIR ?? join(ROOT, 'build');
export const DOC_DIR = join(BUILD_DIR, 'documents');
export const RELAY_BIN = join(BUILD_DIR, 'relay', 'velocrin-relay');
export const SHELL_BIN = join(BUILD_DIR, 'shell', 'velocrin');
export const SHELL_AUTOMATION_BIN = join(BUILD_DIR, 'shell', 'velocrin-automation');
