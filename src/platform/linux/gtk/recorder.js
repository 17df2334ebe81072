// The MediaRecorder of our own pages, injected at document start into their top frame only.
// WebKit's own recorder needs GStreamer elements this system does not have, so recordings go
// to the shell instead: the pictures of the stream's canvas, read at the stream's frame rate,
// and the sound of its audio track, tapped by an AudioWorklet as 32-bit floats, travel as raw
// POST bodies to the recorder endpoint (page_recorder_endpoint.h), which encodes them into an
// H.264 + AAC MP4. The whole file comes back in the last "dataavailable", as video/mp4.
// Bodies cross from the web process to the shell at a few tens of MB/s, so a worker turns each
// picture into NV12 (1.5 bytes a pixel rather than 4) and posts it off the page's thread; on a
// loaded 8-core machine that took the distinct pictures of a 640×360 canvas from about 6 to
// about 9 a second and left the page's own animation frames alone.
// The token is filled in by the shell as a JSON string literal.
(() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'pelko:') return;

  const token = __PELKO_TOKEN__;
  const ENDPOINT = 'pelko://localhost/.pelko/recorder/';
  const MIME = 'video/mp4';
  const SAMPLE_RATE = 48000;
  const CHANNELS = 2;
  // Pictures (with the sound before them) on their way to the encoder at once: enough to keep
  // the copy into the shell and the encoder busy together.
  const MAX_IN_FLIGHT = 2;
  // Taken now, before any page script runs.
  const post = window.fetch.bind(window);
  const now = performance.now.bind(performance);

  async function call(path, body) {
    const response = await post(ENDPOINT + path, { method: 'POST', headers: { 'X-Pelko-Token': token }, body });
    if (!response.ok) throw new Error(await response.text());
    return response;
  }

  function isTypeSupported(type) {
    const m = /^\s*video\/mp4\s*(?:;\s*codecs\s*=\s*"?([^"]*)"?\s*)?$/i.exec(String(type));
    if (!m) return false;
    if (m[1] === undefined) return true;
    return m[1].split(',').every((c) => /^(avc1(\.[0-9a-f]{6})?|mp4a(\.40\.2)?)$/i.test(c.trim()));
  }

  // A function that reads the track's current picture as ImageData (null while there is none).
  // A canvas track is read from its canvas directly: a 2D canvas hands over its pixels without
  // a copy onto another canvas, and nothing waits for a frame to be decoded. Any other video
  // track plays in a muted video element that is drawn onto a canvas of ours.
  function pictureReader(track) {
    const source = track.canvas;
    let own = null;
    const ownContext = (w, h) => {
      own ??= document.createElement('canvas').getContext('2d', { willReadFrequently: true });
      if (own.canvas.width !== w || own.canvas.height !== h) {
        own.canvas.width = w;
        own.canvas.height = h;
      }
      return own;
    };
    if (source && typeof source.getContext === 'function') {
      return () => {
        const w = source.width, h = source.height;
        if (!w || !h) return null;
        const ctx = source.getContext('2d');
        if (ctx) return ctx.getImageData(0, 0, w, h);
        const copy = ownContext(w, h);
        copy.drawImage(source, 0, 0);
        return copy.getImageData(0, 0, w, h);
      };
    }
    const video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.srcObject = new MediaStream([track]);
    video.play().catch(() => {});
    return () => {
      const w = video.videoWidth, h = video.videoHeight;
      if (!w || !h) return null;
      const copy = ownContext(w, h);
      copy.drawImage(video, 0, 0);
      return copy.getImageData(0, 0, w, h);
    };
  }

  // The worklet that hands the track's sound over in planar stereo pieces of 2048 samples.
  const TAP_SOURCE = `
    class PelkoRecorderTap extends AudioWorkletProcessor {
      constructor() {
        super();
        this.left = new Float32Array(2048);
        this.right = new Float32Array(2048);
        this.size = 0;
      }
      process(inputs) {
        const input = inputs[0] || [];
        const frames = input.length ? input[0].length : 128;
        for (let i = 0; i < frames; i++) {
          this.left[this.size] = input.length ? input[0][i] : 0;
          this.right[this.size] = input.length ? (input[1] || input[0])[i] : 0;
          if (++this.size === 2048) {
            const piece = new Float32Array(4096);
            piece.set(this.left, 0);
            piece.set(this.right, 2048);
            // with the context frame of its first sample, which dates it on the page's clock
            this.port.postMessage({ piece, frame: currentFrame + i + 1 - 2048 }, [piece.buffer]);
            this.size = 0;
          }
        }
        return true;
      }
    }
    registerProcessor('pelko-recorder-tap', PelkoRecorderTap);`;

  // The worker that takes a picture off the page's thread: it turns RGBA into NV12 (BT.709,
  // limited range, as the file says; 2×2 chroma averages; 1.5 bytes a pixel instead of 4) and
  // posts it.
  const SENDER_SOURCE = `
    onmessage = async (e) => {
      const { n, url, token, width, height, rgba, convert } = e.data;
      let body = rgba;
      let kind = 'picture';
      if (convert) {
        kind = 'nv12';
        body = new Uint8Array(width * height * 3 / 2);
        for (let y = 0; y < height; y++) {
          let i = y * width * 4, o = y * width;
          for (let x = 0; x < width; x++, i += 4) {
            body[o++] = ((47 * rgba[i] + 157 * rgba[i + 1] + 16 * rgba[i + 2] + 128) >> 8) + 16;
          }
        }
        let o = width * height;
        for (let y = 0; y < height; y += 2) {
          for (let x = 0; x < width; x += 2) {
            const a = (y * width + x) * 4, b = a + width * 4;
            const r = (rgba[a] + rgba[a + 4] + rgba[b] + rgba[b + 4]) >> 2;
            const g = (rgba[a + 1] + rgba[a + 5] + rgba[b + 1] + rgba[b + 5]) >> 2;
            const bl = (rgba[a + 2] + rgba[a + 6] + rgba[b + 2] + rgba[b + 6]) >> 2;
            body[o++] = ((-26 * r - 86 * g + 112 * bl + 128) >> 8) + 128;
            body[o++] = ((112 * r - 102 * g - 10 * bl + 128) >> 8) + 128;
          }
        }
      }
      try {
        const response = await fetch(url.replace('{kind}', kind), { method: 'POST', headers: { 'X-Pelko-Token': token }, body });
        postMessage({ n, error: response.ok ? null : await response.text() });
      } catch (error) {
        postMessage({ n, error: String(error) });
      }
    };`;

  class PictureSender {
    constructor() {
      const url = URL.createObjectURL(new Blob([SENDER_SOURCE], { type: 'text/javascript' }));
      this.worker = new Worker(url);
      URL.revokeObjectURL(url);
      this.waiting = new Map();
      this.next = 0;
      this.worker.onmessage = (e) => {
        const settle = this.waiting.get(e.data.n);
        this.waiting.delete(e.data.n);
        if (settle) settle(e.data.error);
      };
    }
    // url holds '{kind}' where the picture's form goes; resolves once the shell took it.
    send(url, picture, convert) {
      const n = this.next++;
      const rgba = picture.data;
      return new Promise((resolve, reject) => {
        this.waiting.set(n, (error) => (error === null ? resolve() : reject(new Error(error))));
        this.worker.postMessage({ n, url, token, width: picture.width, height: picture.height, rgba, convert },
          [rgba.buffer]);
      });
    }
    close() {
      this.worker.terminate();
    }
  }

  class SoundTap {
    constructor(track, onPiece) {
      this.context = new AudioContext({ sampleRate: SAMPLE_RATE });
      const url = URL.createObjectURL(new Blob([TAP_SOURCE], { type: 'text/javascript' }));
      this.ready = this.context.audioWorklet.addModule(url).then(() => {
        URL.revokeObjectURL(url);
        if (this.closed) {
          this.context.close().catch(() => {});
          return;
        }
        this.source = this.context.createMediaStreamSource(new MediaStream([track]));
        this.node = new AudioWorkletNode(this.context, 'pelko-recorder-tap', {
          numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [CHANNELS],
          channelCount: CHANNELS, channelCountMode: 'explicit', channelInterpretation: 'speakers',
        });
        this.node.port.onmessage = (e) => onPiece(e.data.piece, this.#pageTime(e.data.frame));
        this.source.connect(this.node);
        // A node is only pulled while it leads to the destination; its output is silence.
        this.node.connect(this.context.destination);
        return this.context.resume();
      });
    }
    // When a context frame was taken, in performance.now() time: from the context's output
    // stamp where it has one, else from now (the piece has just come, so it began a piece ago).
    #pageTime(frame) {
      const stamp = this.context.getOutputTimestamp?.();
      if (stamp && stamp.performanceTime > 0) {
        return stamp.performanceTime + (frame / SAMPLE_RATE - stamp.contextTime) * 1000;
      }
      return now() - (2048 / SAMPLE_RATE) * 1000;
    }

    // A context whose output went away (the sound server lost) stops rendering, and closing it
    // then never returns in this web view, holding the page's thread for good: the context is
    // closed only when it hands over another piece of sound (one comes every 43 ms while it
    // renders), any other is left to itself.
    close() {
      this.closed = true;
      this.source?.disconnect();
      const node = this.node;
      if (!node) return;
      const done = (alive) => {
        node.port.onmessage = null;
        node.disconnect();
        if (alive) this.context.close().catch(() => {});
      };
      const timer = setTimeout(() => done(false), 250);
      node.port.onmessage = () => {
        clearTimeout(timer);
        done(true);
      };
    }
  }

  function dataEvent(blob) {
    if (typeof BlobEvent === 'function') return new BlobEvent('dataavailable', { data: blob });
    const event = new Event('dataavailable');
    Object.defineProperty(event, 'data', { value: blob });
    return event;
  }

  class MediaRecorder extends EventTarget {
    static isTypeSupported(type) {
      return isTypeSupported(type);
    }

    #state = 'inactive';
    #stream;
    #bitrate;
    #handlers = {};

    constructor(stream, options = {}) {
      super();
      if (!(stream instanceof MediaStream)) throw new TypeError('MediaRecorder needs a MediaStream');
      if (options.mimeType && !isTypeSupported(options.mimeType)) {
        throw new DOMException(`${options.mimeType} is not supported`, 'NotSupportedError');
      }
      this.#stream = stream;
      this.#bitrate = Number(options.videoBitsPerSecond) > 0 ? Number(options.videoBitsPerSecond) : 8000000;
    }

    get stream() { return this.#stream; }
    get mimeType() { return MIME; }
    get state() { return this.#state; }
    get videoBitsPerSecond() { return this.#bitrate; }
    get audioBitsPerSecond() { return 192000; }

    start() {
      if (this.#state !== 'inactive') throw new DOMException('the recorder is already recording', 'InvalidStateError');
      const video = this.#stream.getVideoTracks()[0];
      if (!video) throw new DOMException('the stream has no video track', 'NotSupportedError');
      this.#state = 'recording';
      this.#session = new Session(this.#stream, video, this.#bitrate);
      this.dispatchEvent(new Event('start'));
    }

    // While paused neither pictures nor sound are taken, and the file goes on from the last
    // picture when the recording resumes: it holds the time recorded, not the time waited.
    pause() {
      if (this.#state === 'inactive') throw new DOMException('the recorder is not recording', 'InvalidStateError');
      if (this.#state === 'paused') return;
      this.#state = 'paused';
      this.#session.pause();
      this.dispatchEvent(new Event('pause'));
    }

    resume() {
      if (this.#state === 'inactive') throw new DOMException('the recorder is not recording', 'InvalidStateError');
      if (this.#state === 'recording') return;
      this.#state = 'recording';
      this.#session.resume();
      this.dispatchEvent(new Event('resume'));
    }

    stop() {
      if (this.#state === 'inactive') return;
      this.#state = 'inactive';
      const session = this.#session;
      this.#session = null;
      session.finish().then((blob) => {
        this.dispatchEvent(dataEvent(blob));
        this.dispatchEvent(new Event('stop'));
      }, (error) => {
        console.error('recording failed:', error);
        this.dispatchEvent(new Event('error'));
        this.dispatchEvent(dataEvent(new Blob([], { type: MIME })));
        this.dispatchEvent(new Event('stop'));
      });
    }

    // The file comes whole at the end; there is nothing to hand over before.
    requestData() {
      if (this.#state === 'inactive') throw new DOMException('the recorder is not recording', 'InvalidStateError');
    }

    #session = null;
  }

  for (const name of ['dataavailable', 'start', 'stop', 'pause', 'resume', 'error']) {
    Object.defineProperty(MediaRecorder.prototype, 'on' + name, {
      get() { return this[`__on${name}`] ?? null; },
      set(handler) {
        if (this[`__on${name}`]) this.removeEventListener(name, this[`__on${name}`]);
        this[`__on${name}`] = typeof handler === 'function' ? handler : null;
        if (this[`__on${name}`]) this.addEventListener(name, this[`__on${name}`]);
      },
    });
  }

  // Samples `from` to `to` of a planar piece.
  function planarSlice(piece, from, to) {
    const n = piece.length / CHANNELS;
    const out = new Float32Array((to - from) * CHANNELS);
    for (let c = 0; c < CHANNELS; c++) out.set(piece.subarray(c * n + from, c * n + to), c * (to - from));
    return out;
  }

  // One recording: a clock of frame slots from its start, a few requests in flight (numbered,
  // so the endpoint takes them in order whatever order they arrive in), and the sound pieces
  // waiting for the next request.
  class Session {
    constructor(stream, videoTrack, bitrate) {
      this.fps = Math.round(videoTrack.getSettings?.().frameRate) || 30;
      this.read = pictureReader(videoTrack);
      this.slots = 0;        // frame slots sent so far
      this.sound = [];       // planar pieces not sent yet
      this.soundFrames = 0;  // samples taken so far, per channel
      this.soundSent = 0;    // samples sent so far, per channel: never past the last picture sent
      this.seq = 0;          // number of the next request
      this.inFlight = new Set();
      this.failure = null;
      const first = this.read();
      this.size = first ? { width: first.width & ~1, height: first.height & ~1 } : { width: 2, height: 2 };
      this.sender = new PictureSender();
      this.id = call('start', JSON.stringify({
        width: first ? first.width : 2, height: first ? first.height : 2, fps: this.fps,
        videoBitsPerSecond: bitrate, sampleRate: SAMPLE_RATE, channels: CHANNELS,
      })).then((r) => r.json()).then((j) => j.id);
      this.id.catch((e) => { this.failure ??= e; });
      const audio = stream.getAudioTracks()[0];
      if (audio) {
        this.tap = new SoundTap(audio, (piece) => this.#takeSound(piece));
        this.tap.ready.catch((e) => console.error('the recorder cannot hear the stream:', e));
      }
      // The clock starts once everything is set up (a worker and an audio context take a while).
      this.start = now();
      this.paused = false;
      this.ahead = 0;
      this.#tickSoon();
    }

    #takeSound(piece) {
      // sound heard while paused is not recorded
      if (this.paused) return;
      this.sound.push(piece);
      this.soundFrames += piece.length / CHANNELS;
    }

    // Silence that brings the sound up to `total` samples.
    #padSound(total) {
      const missing = total - this.soundFrames;
      if (missing <= 0) return;
      this.sound.push(new Float32Array(missing * CHANNELS));
      this.soundFrames += missing;
    }

    // Sends the pictures due until now, then takes none until resume(). The pictures sent may
    // reach a little past or short of the pause (a picture goes for the whole slot it starts);
    // `ahead` keeps by how much, in slots.
    pause() {
      const at = now();
      const ran = ((at - this.start) * this.fps) / 1000;
      const end = Math.max(1, Math.round(ran));
      if (end > this.slots) this.#send(end - this.slots);
      this.ahead = this.slots - ran;
      this.paused = true;
      clearTimeout(this.timer);
    }

    // The slot clock goes on from where the recording paused, so what the pictures sent reached
    // past or short of it is made up in the next stretch and the file stays as long as the
    // recording ran however often it pauses; the sound goes on from the sample that matches the
    // last slot sent (cut back, or filled with silence up to it).
    resume() {
      const at = now();
      this.paused = false;
      const frames = Math.round((this.slots * SAMPLE_RATE) / this.fps);
      this.#trimSound(frames);
      this.#padSound(frames);
      this.start = at - ((this.slots - this.ahead) * 1000) / this.fps;
      this.#tickSoon();
    }

    // Drops waiting sound past `total` samples: the recording ends with its last picture.
    #trimSound(total) {
      let excess = this.soundFrames - total;
      while (excess > 0 && this.sound.length) {
        const last = this.sound.pop();
        const n = last.length / CHANNELS;
        const keep = Math.max(0, n - excess);
        if (keep > 0) this.sound.push(planarSlice(last, 0, keep));
        excess -= n - keep;
        this.soundFrames -= n - keep;
      }
    }

    // The waiting sound up to `limit` samples as one planar body: every left sample, then every
    // right one. The rest waits: sent sound cannot be cut back, so it never runs past the pictures
    // (each pause and resume would otherwise leave the sound a little longer).
    #takeSoundBody(limit) {
      const pieces = [];
      let frames = 0;
      while (this.sound.length && frames < limit) {
        const piece = this.sound.shift();
        const n = piece.length / CHANNELS;
        const take = Math.min(n, limit - frames);
        if (take < n) this.sound.unshift(planarSlice(piece, take, n));
        pieces.push(take < n ? planarSlice(piece, 0, take) : piece);
        frames += take;
      }
      const body = new Float32Array(frames * CHANNELS);
      let at = 0;
      for (const piece of pieces) {
        const n = piece.length / CHANNELS;
        for (let c = 0; c < CHANNELS; c++) body.set(piece.subarray(c * n, (c + 1) * n), c * frames + at);
        at += n;
      }
      this.soundSent += frames;
      return { frames, body };
    }

    #request(what, body) {
      const seq = this.seq++;
      const done = this.id.then((id) => call(`${id}/${seq}/${what}`, body));
      return done;
    }

    #track(promise) {
      const tracked = promise.catch((e) => { this.failure ??= e; }).finally(() => this.inFlight.delete(tracked));
      this.inFlight.add(tracked);
    }

    #send(slots) {
      let picture = null;
      try {
        picture = this.read();
      } catch (error) {
        this.failure ??= error;  // a tainted canvas: the recording fails, it never goes blank
        return;
      }
      if (!picture) return;
      const sound = this.#takeSoundBody(Math.round(((this.slots + slots) * SAMPLE_RATE) / this.fps) - this.soundSent);
      if (sound.frames) this.#track(this.#request(`sound/${sound.frames}`, sound.body));
      const seq = this.seq++;
      const convert = picture.width === this.size.width && picture.height === this.size.height;
      this.#track(this.id.then((id) => this.sender.send(
        `${ENDPOINT}${id}/${seq}/{kind}/${picture.width}/${picture.height}/${slots}`, picture, convert)));
      this.slots += slots;
    }

    #dueSlots(at) {
      return Math.floor(((at - this.start) * this.fps) / 1000) + 1;
    }

    // The first picture after start() or resume() goes from a timer, so that both return at once
    // and the caller's clock agrees with the recording's (reading a large canvas takes a while).
    #tickSoon() {
      this.timer = setTimeout(() => this.#tick(), 0);
    }

    #tick() {
      if (this.stopped || this.paused) return;
      const due = this.#dueSlots(now());
      // A picture that cannot go now leaves its slots to the next one.
      if (this.inFlight.size < MAX_IN_FLIGHT && due > this.slots) this.#send(due - this.slots);
      const next = this.start + (this.#dueSlots(now()) * 1000) / this.fps;
      this.timer = setTimeout(() => this.#tick(), Math.max(0, next - now()));
    }

    async finish() {
      this.stopped = true;
      clearTimeout(this.timer);
      const end = this.paused ? this.slots : Math.max(1, Math.round(((now() - this.start) * this.fps) / 1000));
      this.#trimSound(Math.round((end * SAMPLE_RATE) / this.fps));
      if (end > this.slots) this.#send(end - this.slots);
      while (this.inFlight.size) await Promise.all([...this.inFlight]);
      this.tap?.close();
      this.sender.close();
      const id = await this.id;
      if (this.failure) {
        call(`${id}/abort`).catch(() => {});
        throw this.failure;
      }
      const response = await this.#request('finish');
      return new Blob([await response.arrayBuffer()], { type: MIME });
    }
  }

  Object.defineProperty(window, 'MediaRecorder', { value: MediaRecorder, writable: true, configurable: true });
})();
