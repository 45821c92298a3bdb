// Entry of the relay feed document.
import { BUILD } from '../client/build-config';

console.info(`relay feed for ${BUILD.relayUrl}`);
