// The voice-note recorder: the microphone, the media recorder, the level meter, and saving the
// recording as an audio block. A recording whose save fails is kept until it is stored again,
// saved to a file or discarded: a voice note is never lost to a failing back end.
import { ac } from '../app/bridge.js';
import { fail, toast } from '../app/overlays.svelte.js';
import { msg } from '../i18n/locale.svelte.js';
import { page } from './store.svelte.js';
import { replaceOrInsert, sendBytes, busyRun, pickSave } from './actions.svelte.js';
import { buckets, encodeWave } from '../lib/voice.js';

export const voiceRecorder = $state({
  on: false,
  paused: false,
  key: '',
  started: 0,
  elapsed: 0,
  peaks: [],
  saving: false,
  // A finished recording that could not be saved: {blob, mime, wave, started, ms}.
  failed: null,
});

let recorder = null;
let chunks = [];
let stream = null;
let audio = null;
let analyser = null;
let frame = 0;
let recordedMs = 0;
let lastFrame = 0;
// The recorder takes a while to start capturing (most of a second in the web view): the time
// and the levels count from its `start` event, so the bar shows what the note will hold.
let capturing = false;

const TYPES = ['audio/ogg;codecs=opus', 'audio/webm;codecs=opus', 'audio/webm', 'audio/mp4'];

function release() {
  if (frame) cancelAnimationFrame(frame);
  frame = 0;
  for (const t of stream?.getTracks?.() ?? []) t.stop();
  stream = null;
  audio?.close?.().catch(() => {});
  audio = null;
  analyser = null;
}

export async function startRecording(key) {
  if (voiceRecorder.on) return;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true } });
  } catch {
    stream = null;
    toast(msg('aud_err_mic'), 'err');
    return;
  }
  const type = TYPES.find((t) => globalThis.MediaRecorder?.isTypeSupported?.(t)) ?? '';
  try {
    recorder = type ? new MediaRecorder(stream, { mimeType: type, audioBitsPerSecond: 32000 }) : new MediaRecorder(stream);
  } catch (error) {
    release();
    recorder = null;
    fail(error);
    return;
  }
  chunks = [];
  recorder.ondataavailable = (e) => {
    if (e.data && e.data.size > 0) chunks.push(e.data);
  };
  capturing = false;
  recorder.onstart = () => {
    capturing = true;
  };
  recorder.start(500);
  Object.assign(voiceRecorder, { on: true, paused: false, key, started: Date.now(), elapsed: 0, peaks: [], saving: false });
  recordedMs = 0;
  lastFrame = performance.now();
  try {
    audio = new AudioContext();
    analyser = audio.createAnalyser();
    analyser.fftSize = 1024;
    audio.createMediaStreamSource(stream).connect(analyser);
  } catch {
    analyser = null;
  }
  const samples = new Float32Array(1024);
  let group = 0;
  let count = 0;
  const tick = (t) => {
    if (!voiceRecorder.on || voiceRecorder.saving) return;
    const dt = t - lastFrame;
    lastFrame = t;
    if (!voiceRecorder.paused && capturing) {
      recordedMs += Math.max(0, dt);
      voiceRecorder.elapsed = recordedMs / 1000;
      let level = 0;
      if (analyser) {
        analyser.getFloatTimeDomainData(samples);
        for (const s of samples) level = Math.max(level, Math.abs(s));
      }
      group = Math.max(group, level);
      count += 1;
      if (count === 6) {
        voiceRecorder.peaks = [...voiceRecorder.peaks, group];
        group = 0;
        count = 0;
      }
    }
    frame = requestAnimationFrame(tick);
  };
  frame = requestAnimationFrame(tick);
}

export function togglePause() {
  if (!recorder) return;
  if (voiceRecorder.paused) {
    recorder.resume();
    voiceRecorder.paused = false;
  } else {
    recorder.pause();
    voiceRecorder.paused = true;
  }
}

export function discardRecording() {
  if (recorder) {
    recorder.onstop = null;
    if (recorder.state !== 'inactive') recorder.stop();
  }
  recorder = null;
  release();
  voiceRecorder.on = false;
  voiceRecorder.saving = false;
  voiceRecorder.failed = null;
}

export async function finishRecording() {
  if (!recorder) return;
  const rec = recorder;
  if (rec.state !== 'inactive') {
    await new Promise((resolve) => {
      rec.onstop = resolve;
      rec.stop();
    });
  }
  release();
  voiceRecorder.saving = true;
  const mime = rec.mimeType || 'audio/webm';
  const blob = new Blob(chunks, { type: mime });
  const wave = encodeWave(buckets(voiceRecorder.peaks, 64));
  recorder = null;
  await save({ blob, mime, wave, started: voiceRecorder.started, ms: Math.round(recordedMs) });
}

async function save(rec) {
  voiceRecorder.saving = true;
  try {
    const bytes = new Uint8Array(await rec.blob.arrayBuffer());
    const answer = await sendBytes('save_voice', { page: page.id, mime: rec.mime, name: msg('aud_voice_note') }, bytes);
    let device = null;
    try {
      const accounts = await ac('accounts_view');
      device = Array.isArray(accounts) && accounts[0]?.deviceName ? accounts[0].deviceName : null;
    } catch {
      device = null;
    }
    const dur = Number(answer?.durationMs) > 0 ? Number(answer.durationMs) : rec.ms;
    const spec = {
      t: 'audio',
      text: [{ t: msg('aud_voice_note') }],
      a: { att: answer.att, dur, wave: rec.wave, rec_at: rec.started, rec_dev: device },
    };
    await busyRun(() => replaceOrInsert(voiceRecorder.key, spec));
    voiceRecorder.failed = null;
    voiceRecorder.on = false;
  } catch {
    // Kept: the bar offers to try again or to save the recording to a file.
    voiceRecorder.failed = rec;
    toast(msg('aud_err_save'), 'err');
  } finally {
    voiceRecorder.saving = false;
  }
}

export function retrySave() {
  if (voiceRecorder.failed && !voiceRecorder.saving) void save(voiceRecorder.failed);
}

// The kept recording saved to a file the user picks, through the back end: the web view itself
// can save nothing (a download is a navigation away from the page, which the shell refuses).
export async function saveFailedCopy() {
  const rec = voiceRecorder.failed;
  if (!rec) return;
  const ext = rec.mime.includes('ogg') ? 'ogg' : rec.mime.includes('mp4') ? 'm4a' : 'webm';
  try {
    const path = await pickSave({ purpose: 'save', title: msg('nd_pick_title_save'), name: msg('aud_voice_note') + '.' + ext, filterName: msg('aud_t_audio'), extensions: [ext] });
    if (!path) return;
    await sendBytes('save_bytes', { path }, new Uint8Array(await rec.blob.arrayBuffer()));
    toast(msg('n9_saved'));
  } catch (error) {
    fail(error);
  }
}
