// Overlay, Discord and Connections settings.
import { standIn } from '../stand-in.js';

export const wireConnections = standIn('wireConnections');
export const syncDiscordStatus = standIn('syncDiscordStatus');
export const refreshDiscordStatus = standIn('refreshDiscordStatus');
export const renderConnectionsUI = standIn('renderConnectionsUI');
export const updateRpcElapsedClock = standIn('updateRpcElapsedClock');
