// Entry of the application document.
import { BUILD } from './build-config';

// A copy of this document framed by another page shows nothing of itself.
if (window.top !== window.self) {
  document.documentElement.textContent = '';
  throw new Error('framed');
}

console.info(`VELOCRIN ${BUILD.version}`);
