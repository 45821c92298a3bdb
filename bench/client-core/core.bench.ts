// The client core's figures in Node (fake-indexeddb as the store).
//   node --import tsx bench/client-core/core.bench.ts
import { IDBFactory } from 'fake-indexeddb';
import { runCoreBench } from './suite.ts';

await runCoreBench(new IDBFactory(), (line) => console.log(line));
