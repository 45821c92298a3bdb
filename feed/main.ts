// Entry of the relay feed document: it polls the build's clear relay
// endpoint and never asks the desktop shell for its configuration.
import { BUILD } from '../client/build-config';
import { startFeed } from './feed';
import './feed.css';

const settings = window as unknown as { _VELOCRIN_RELAY: string };
settings._VELOCRIN_RELAY = BUILD.relayUrl;
startFeed(settings._VELOCRIN_RELAY);
