// The workspace behind the sign-in gate, as the gate calls it when it opens. Filled at boot from
// workspace.js (wiring.js).
import { createSeam } from '../seam.js';

export const workspaceSeam = createSeam('workspace');

export const bootUnlockedWorkspace = workspaceSeam.fn('bootUnlockedWorkspace');
