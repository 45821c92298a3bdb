// Entry of the relay feed document. In the desktop shell's feed window it
// polls the relay the app uses, which the shell sets as _VELOCRIN_RELAY
// before this script runs; anywhere else the build's clear endpoint.
import { BUILD } from '../client/build-config';
import { startFeed } from './feed';
import './feed.css';

const settings = window as unknown as { _VELOCRIN_RELAY?: unknown };
const chosen = settings._VELOCRIN_RELAY;
const relayUrl = typeof chosen === 'string' && chosen !== '' ? chosen : BUILD.relayUrl;
settings._VELOCRIN_RELAY = relayUrl;
startFeed(relayUrl);
