// Build-time settings. The document build replaces VELOCRIN_BUILD with the
// values CMake was configured with; Node tests fall back to the checked-in
// defaults, so both read one source.
import defaults from '../build-settings.json';

export interface BuildSettings {
  relayUrl: string;
  relayOnion: string;
  appId: string;
  version: string;
  downloadUrl: string;
  sourceUrl: string;
  donateUrl: string;
  onionAddress: string;
}

declare const VELOCRIN_BUILD: BuildSettings | undefined;

export const BUILD: BuildSettings =
  typeof VELOCRIN_BUILD !== 'undefined' ? VELOCRIN_BUILD : defaults;
