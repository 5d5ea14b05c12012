// Everything the page does with the native side: the event subscriptions, the
// start-up chain, and the operations that the screens call. Events and replies
// are written into the UiState; screens only draw it.
import { errorText, shell as defaultShell } from '../shell';
import type { DragDropPayload, LirraBridge, UnlistenFn } from '../shell';
import {
  AUDIO_EXTENSIONS,
  MAKER_SITE_URL,
  fileName,
  fileStem,
  isAudioPath,
  queuedJob,
  ui as defaultUi,
  type JobBase,
  type MidiJob,
  type SubmissionKind,
  type UiState,
  type WaitingSubmission,
} from './state.svelte';
import type {
  AmtResultPayload,
  EngineStatus,
  GpuPayload,
  ModelErrorPayload,
  ModelProgressPayload,
  ProgressPayload,
  QueuedJob,
  StartPayload,
  StemFile,
  StemsResultPayload,
} from '../shell';
import { splitModeOf } from './settings';
import { proposedFileName } from './bidi';
import { fitFileName, fitNamePart } from './fileNames';

/** The marker in a submission's error text that the separation model is missing. */
export const NO_STEMS_MODEL = 'NO_STEMS_MODEL';
/** The shell's refusal of a second model download while one runs. */
export const DOWNLOAD_IN_PROGRESS = 'a download is already in progress';
export const DROP_HINT = 'Drop audio files (mp3, wav, flac, m4a, ogg).';

type JobEventName = 'amt:start' | 'amt:progress' | 'amt:result' | 'stems:result';
interface JobEvent {
  name: JobEventName;
  payload: { id: number };
}

/** A file to save under a name of its own (a stem, or a result track's audio). */
export interface NamedFile {
  name: string;
  path: string;
}

export class Backend {
  /** Job events that arrived before the reply that lists their job, by job id. */
  private early = new Map<number, JobEvent[]>();
  /** Counts model:done and model:error, so a download-start reply that comes after its own end is not taken as a start. */
  private downloadEnds = 0;

  constructor(
    private readonly shell: LirraBridge,
    private readonly ui: UiState,
  ) {}

  // --- events -------------------------------------------------------------

  /**
   * Starts the ten subscriptions (nine events, then the drag-and-drop events
   * as one) without waiting for any; returns their pending handles.
   */
  subscribeBackendEvents(): Promise<UnlistenFn>[] {
    const on = <T>(event: string, handle: (payload: T) => void) =>
      this.shell.listen<T>(event, (e) => handle(e.payload));
    const ui = this.ui;
    const handles = [
      on<EngineStatus>('amt:status', (p) => {
        ui.status = p.state;
        ui.error = p.message ?? null;
      }),
      on<GpuPayload>('amt:gpu', (p) => {
        ui.gpuActive = p.active;
      }),
      on<StartPayload>('amt:start', (p) => this.jobEvent({ name: 'amt:start', payload: p })),
      on<ProgressPayload>('amt:progress', (p) => this.jobEvent({ name: 'amt:progress', payload: p })),
      on<AmtResultPayload>('amt:result', (p) => this.jobEvent({ name: 'amt:result', payload: p })),
      on<StemsResultPayload>('stems:result', (p) => this.jobEvent({ name: 'stems:result', payload: p })),
      on<ModelProgressPayload>('model:progress', (p) => {
        ui.downloading = true;
        ui.dlReceived = p.received;
        ui.dlTotal = p.total;
      }),
      on<unknown>('model:done', () => void this.modelDone()),
      on<ModelErrorPayload>('model:error', (p) => {
        this.downloadEnds++;
        ui.downloading = false;
        ui.notice = 'Model download failed: ' + p.message;
        ui.waiting = [];
      }),
      this.subscribeDragDrop(),
    ];
    return handles;
  }

  private subscribeDragDrop(): Promise<UnlistenFn> {
    const ui = this.ui;
    const paths = (p: DragDropPayload | null | undefined) => (Array.isArray(p?.paths) ? p.paths : []);
    const all = Promise.all([
      this.shell.listen('lirra://drag-enter', () => {
        ui.dragOver = false;
      }),
      this.shell.listen('lirra://drag-over', () => {
        ui.dragOver = true;
      }),
      this.shell.listen<DragDropPayload>('lirra://drag-drop', (e) => this.handleDrop(paths(e.payload))),
      this.shell.listen('lirra://drag-leave', () => {
        ui.dragOver = false;
      }),
    ]);
    return all.then((unlisten) => () => unlisten.forEach((u) => u()));
  }

  private jobEvent(event: JobEvent): void {
    const id = event.payload.id;
    const known = this.ui.jobs.some((j) => j.id === id) || this.ui.stemJobs.some((j) => j.id === id);
    if (!known) {
      // The engine can answer before the submission's reply has added the job:
      // keep the event until the reply lists it.
      const kept = this.early.get(id) ?? [];
      kept.push(event);
      this.early.set(id, kept);
      return;
    }
    this.applyJobEvent(event);
  }

  private applyJobEvent({ name, payload }: JobEvent): void {
    const ui = this.ui;
    switch (name) {
      case 'amt:start':
        ui.patchJob(payload.id, { status: 'working' });
        ui.patchStemJob(payload.id, { status: 'working' });
        break;
      case 'amt:progress': {
        const { done, total } = payload as ProgressPayload;
        ui.patchJob(payload.id, { done, total });
        ui.patchStemJob(payload.id, { done, total });
        break;
      }
      case 'amt:result': {
        const p = payload as AmtResultPayload;
        if (p.ok && p.result) ui.patchJob(p.id, { status: 'done', result: p.result });
        else if (p.cancelled) ui.patchJob(p.id, { status: 'cancelled' });
        else ui.patchJob(p.id, { status: 'error', error: p.error ?? 'failed' });
        break;
      }
      case 'stems:result': {
        const p = payload as StemsResultPayload;
        if (p.ok) ui.patchStemJob(p.id, { status: 'done', stems: p.stems ?? [] });
        else if (p.cancelled) ui.patchStemJob(p.id, { status: 'cancelled' });
        else ui.patchStemJob(p.id, { status: 'error', error: p.error ?? 'failed' });
        break;
      }
    }
  }

  /** Applies the events kept for jobs that a reply has just added, in the order they came. */
  private applyEarlyEvents(ids: number[]): void {
    for (const id of ids) {
      const kept = this.early.get(id);
      if (!kept) continue;
      this.early.delete(id);
      kept.forEach((event) => this.applyJobEvent(event));
    }
  }

  private async modelDone(): Promise<void> {
    this.downloadEnds++;
    this.ui.downloading = false;
    this.ui.modelInstalled = true;
    const queued = this.ui.waiting;
    this.ui.waiting = [];
    for (const submission of queued) await this.resubmit(submission);
  }

  private resubmit({ kind, paths }: WaitingSubmission): Promise<void> {
    return kind === 'stems' ? this.submitSeparation(paths) : this.submitTranscription(paths);
  }

  /** A drop on the window: audio files go to the Stems screen's separation or to transcription. */
  handleDrop(paths: readonly string[]): void {
    const ui = this.ui;
    ui.dragOver = false;
    const audio = paths.filter(isAudioPath);
    if (audio.length === 0) {
      ui.notice = DROP_HINT;
      return;
    }
    if (ui.view === 'stems') {
      void this.submitSeparation(audio);
    } else {
      ui.view = 'midi';
      void this.submitTranscription(audio);
    }
  }

  // --- start-up -----------------------------------------------------------

  /** The start-up chain: settings, update check, engine state, model, onboarding; then dev autodrop. */
  async initialiseUi(): Promise<void> {
    const ui = this.ui;
    try {
      const settings = (await this.shell.invoke('get_settings')) ?? {};
      ui.gpu = settings.gpu ?? 'auto';
      ui.splitMode = splitModeOf(settings.splitMode);
      ui.analyticsOn = settings.analytics !== false;
      ui.checkUpdatesOn = settings.checkUpdates !== false;
      if (ui.checkUpdatesOn) void this.checkForUpdates();

      const status = await this.shell.invoke('get_status');
      ui.status = status.state;
      // A load error reported before the page listened is only in this reply.
      if (status.state === 'error') ui.error = status.message ?? null;

      const info = await this.shell.invoke('stems_model_info');
      ui.modelInstalled = info.installed;
      ui.modelSizeMb = info.sizeMb;

      const onboarded = await this.shell.invoke('onboarded');
      ui.onboarded = onboarded;
      if (!onboarded) ui.showOnboarding = true;
    } catch (err) {
      ui.notice = errorText(err);
    }

    let entries: string[] = [];
    try {
      entries = (await this.shell.invoke('dev_autodrop')) ?? [];
    } catch {
      // Development aid only: a failure means nothing to drop.
    }
    for (const entry of entries) {
      if (entry.startsWith('stems:')) {
        ui.view = 'stems';
        void this.submitSeparation([entry.slice('stems:'.length)]);
      } else {
        void this.submitTranscription([entry.startsWith('midi:') ? entry.slice('midi:'.length) : entry]);
      }
    }
  }

  // --- settings and onboarding ---------------------------------------------

  /** Sends the four settings, always the whole record; a failure becomes the Settings screen's note. */
  async persistSettings(): Promise<void> {
    const ui = this.ui;
    ui.settingsNote = '';
    const settings = {
      gpu: ui.gpu,
      splitMode: ui.splitMode,
      analytics: ui.analyticsOn,
      checkUpdates: ui.checkUpdatesOn,
    };
    try {
      await this.shell.invoke('set_settings', { settings });
    } catch (err) {
      ui.settingsNote = errorText(err);
    }
  }

  /** The wizard's end: closes it, stores the marker (failure ignored) and the settings. */
  finishOnboarding(): void {
    this.ui.showOnboarding = false;
    this.ui.onboarded = true;
    this.shell.invoke('set_onboarded', { on: true }).catch(() => {});
    void this.persistSettings();
  }

  // --- submissions ----------------------------------------------------------

  /** The open dialog for audio files; the chosen files are separated ("stems") or transcribed. */
  async browseAudioFiles(kind: SubmissionKind): Promise<void> {
    let chosen: string | string[] | null;
    try {
      chosen = await this.shell.open({
        multiple: true,
        filters: [{ name: 'Audio', extensions: [...AUDIO_EXTENSIONS] }],
      });
    } catch (err) {
      this.ui.notice = errorText(err);
      return;
    }
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0) return;
    await (kind === 'stems' ? this.submitSeparation(paths) : this.submitTranscription(paths));
  }

  submitTranscription(paths: readonly string[]): Promise<void> {
    const ui = this.ui;
    return this.submit(
      'midi',
      paths,
      () => this.shell.invoke('transcribe_files', { paths: [...paths], stems: ui.splitMode !== 'song' }),
      (added) => {
        ui.jobs = [...ui.jobs, ...added.map((job) => ({ ...job, activeTrack: 0, playTime: 0, speed: 1 }))];
      },
    );
  }

  submitSeparation(paths: readonly string[]): Promise<void> {
    const ui = this.ui;
    return this.submit(
      'stems',
      paths,
      () => this.shell.invoke('separate_files', { paths: [...paths] }),
      (added) => {
        ui.stemJobs = [...ui.stemJobs, ...added.map((job) => ({ ...job, stems: [] }))];
      },
    );
  }

  /**
   * Empties the notice and sends the submission; its reply's jobs are appended
   * (queued) and meet the events that came before them, a refusal goes to
   * `handleSubmitError`.
   */
  private async submit(
    kind: SubmissionKind,
    paths: readonly string[],
    send: () => Promise<QueuedJob[]>,
    append: (added: JobBase[]) => void,
  ): Promise<void> {
    this.ui.notice = '';
    let queued: QueuedJob[];
    try {
      queued = await send();
    } catch (err) {
      await this.handleSubmitError(err, kind, paths);
      return;
    }
    const added = queued.map(queuedJob);
    append(added);
    this.applyEarlyEvents(added.map((j) => j.id));
  }

  /**
   * A refused submission. Refused for the missing separation model, it joins
   * the queue that is sent again once the model is in place, and the model
   * download starts unless one already runs. Any other refusal is the notice.
   */
  async handleSubmitError(err: unknown, kind: SubmissionKind, paths: readonly string[]): Promise<void> {
    const ui = this.ui;
    const text = errorText(err);
    if (!text.includes(NO_STEMS_MODEL)) {
      ui.notice = text;
      return;
    }
    const submission: WaitingSubmission = { kind, paths: [...paths] };
    ui.waiting = [...ui.waiting, submission];
    if (ui.downloading) return;
    const ends = this.downloadEnds;
    try {
      await this.shell.invoke('download_stems_model');
    } catch (startErr) {
      const startText = errorText(startErr);
      // Another submission's download is already under way: wait for it.
      if (startText.includes(DOWNLOAD_IN_PROGRESS)) return;
      ui.waiting = ui.waiting.filter((w) => w !== submission);
      ui.notice = startText;
      return;
    }
    // The download can end (model:error, model:done) before this reply comes:
    // then the reply starts nothing, and the notice keeps what the end said.
    if (this.downloadEnds !== ends) return;
    ui.downloading = true;
    ui.notice = '';
  }

  /** Asks the engine to stop a job; the job ends through its result event. */
  async cancelJob(id: number): Promise<void> {
    try {
      await this.shell.invoke('cancel_job', { id });
    } catch {
      // Not shown: the job's own result tells how it ended.
    }
  }

  clearFinishedJobs(): void {
    this.ui.jobs = this.ui.jobs.filter(isUnfinished);
  }

  clearFinishedStemJobs(): void {
    this.ui.stemJobs = this.ui.stemJobs.filter(isUnfinished);
  }

  // --- saving ----------------------------------------------------------------

  async saveMidi(job: MidiJob): Promise<void> {
    const src = job.result?.midiPath;
    if (!src) return;
    await this.saveCopy('export_file', src, {
      defaultPath: proposedSaveName(fileStem(job.path), '.mid'),
      filters: [{ name: 'MIDI', extensions: ['mid'] }],
    });
  }

  async saveSheet(job: MidiJob): Promise<void> {
    const src = job.result?.xmlPath;
    if (!src) return;
    await this.saveCopy(
      'export_sheet',
      src,
      {
        defaultPath: proposedSaveName(fileStem(job.path), '.musicxml'),
        filters: [{ name: 'MusicXML', extensions: ['musicxml', 'xml'] }],
      },
      '. Opens in MuseScore, Finale, Sibelius and Dorico.',
    );
  }

  async saveStem(track: string, stem: StemFile): Promise<void> {
    await this.saveCopy('export_file', stem.path, {
      defaultPath: proposedSaveName(track, ` - ${stem.name}.wav`),
      filters: [{ name: 'WAV audio', extensions: ['wav'] }],
    });
  }

  private async saveCopy(
    cmd: 'export_file' | 'export_sheet',
    src: string,
    options: { defaultPath: string; filters: { name: string; extensions: string[] }[] },
    remark = '',
  ): Promise<void> {
    try {
      const dest = await this.shell.save(options);
      if (dest === null || dest === '') return;
      await this.shell.invoke(cmd, { src, dest });
      this.ui.notice = 'Saved ' + fileName(dest) + remark;
    } catch (err) {
      this.ui.notice = errorText(err);
    }
  }

  /** Copies every file into one chosen folder as "{track} - {name}.wav". */
  async saveAllToFolder(track: string, files: readonly NamedFile[]): Promise<void> {
    try {
      const chosen = await this.shell.open({ directory: true });
      const dir = Array.isArray(chosen) ? (chosen.length === 1 ? chosen[0] : null) : chosen;
      if (!dir) return;
      const count = await this.shell.invoke('export_all', {
        srcs: files.map((f) => f.path),
        names: files.map((f) => f.name),
        dir,
        track: savedTrackName(track, files),
      });
      this.ui.notice = `Saved ${count} files to ${dir}`;
    } catch (err) {
      this.ui.notice = errorText(err);
    }
  }

  // --- model download and updates ------------------------------------------

  async startModelDownload(): Promise<void> {
    const ui = this.ui;
    ui.settingsNote = '';
    ui.dlReceived = 0;
    ui.dlTotal = 0;
    const ends = this.downloadEnds;
    try {
      await this.shell.invoke('download_stems_model');
    } catch (err) {
      ui.settingsNote = errorText(err);
      return;
    }
    if (this.downloadEnds === ends) ui.downloading = true;
  }

  cancelModelDownload(): void {
    this.shell.invoke('cancel_download').catch(() => {});
  }

  async checkForUpdates(): Promise<void> {
    try {
      this.ui.update = await this.shell.invoke('check_updates');
    } catch {
      // A failed check says nothing.
    }
  }

  openUpdatePage(): void {
    const url = this.ui.update?.url;
    if (url) this.shell.invoke('open_update_url', { url }).catch(() => {});
  }

  /** The sidebar's site link: the shell's URL opener, not awaited, failure not shown. */
  openMakerSite(): void {
    this.shell.openUrl(MAKER_SITE_URL).catch(() => {});
  }
}

/**
 * The name a save dialog proposes: the song's part (`song`) and what follows
 * it (`ending`), each shown as on screen (bidi.ts), the song's part cut until
 * the whole fits the file system (fileNames.ts).
 */
function proposedSaveName(song: string, ending: string): string {
  return fitFileName(proposedFileName(song), proposedFileName(ending));
}

/**
 * The song's part of every file that "Save all…" writes ("{track} - {name}.wav"),
 * shown as on screen and cut so that the file with the longest stem name fits:
 * every file of the song starts with the same text.
 */
function savedTrackName(track: string, files: readonly NamedFile[]): string {
  const shown = proposedFileName(track);
  return files.reduce((kept, f) => fitNamePart(kept, ` - ${f.name}.wav`), shown);
}

function isUnfinished(job: Pick<JobBase, 'status'>): boolean {
  return job.status === 'queued' || job.status === 'working';
}

/** The page's one bridge, over the page's store and the shell of this build. */
export const backend = new Backend(defaultShell, defaultUi);
