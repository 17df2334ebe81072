// Live preview of the capture targets on the recorder stage.
import { standIn } from '../stand-in.js';

export const startRecorderPreviewLoop = standIn('startRecorderPreviewLoop');
