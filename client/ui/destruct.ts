// The chat header's two tools: the auto-wipe timer, which makes bubbles drawn
// while it is on fade away after its minutes, and the export of the
// conversation's timeline as a readable JSON file. The rules are in
// destruct-rules.ts; this file ties them to the header and the timeline.
//
// An expired message also leaves the timeline: a wipe that came back on the
// next redraw, or stayed in the export and in memory (a received file's data
// with it), would not be one. A redraw's copy of the bubble, if the user
// switched away and back in the meantime, goes at the next redraw.
import { activeConv } from '../conversation/conversation';
import type { Conversation, TimelineEntry } from '../base/records';
import { platform } from '../platform';
import { ui } from '../port';
import { showDestruct } from './conversation-list';
import {
  EXPORT_MIME, destructNotice, exportFileName, exportRecord, exportText, nextDestruct, schedDestruct,
} from './destruct-rules';
import { setExpiryHook, sysMsg } from './timeline';

export * from './destruct-rules';

export function cycleDestruct(): void {
  const c = activeConv();
  if (!c) return;
  c.destructTimer = nextDestruct(c.destructTimer);
  showDestruct(c);
  sysMsg(c, destructNotice(c.destructTimer));
}

function dropEntry(c: Conversation, entry: TimelineEntry): void {
  const i = c.msgs.indexOf(entry);
  if (i < 0) return;
  c.msgs.splice(i, 1);
  ui.renderList();
}

export function initDestruct(): void {
  setExpiryHook((bubble, minutes, c, entry) => schedDestruct(bubble, minutes, () => dropEntry(c, entry)));
}

export function exportConv(): void {
  const c = activeConv();
  if (!c) return;
  const at = platform.clock();
  const name = exportFileName(c.name, at);
  ui.saveFile(name, exportText(exportRecord(c, at)), EXPORT_MIME);
}
