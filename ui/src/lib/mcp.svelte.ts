// The MCP client panel of the Settings screen: what it knows about the MCP
// server program and the outside client, and the commands that change the
// client's configuration. The state lives as long as one visit of the screen.
import { errorText, type LirraBridge, type McpInfo } from '../shell';

export type McpCase = 'no-server' | 'connected' | 'ready' | 'client-missing';

export function mcpCase(info: McpInfo | null): McpCase {
  if (!info || !info.exe) return 'no-server';
  if (info.claudeConfigured) return 'connected';
  return info.claudeInstalled ? 'ready' : 'client-missing';
}

export const MCP_DESCRIPTIONS: Readonly<Record<Exclude<McpCase, 'no-server'>, string>> = {
  connected: 'Connected. The tools appear in Claude Desktop after a restart.',
  ready: "Adds Quorvel Lirra to Claude Desktop's tool list.",
  'client-missing': 'Claude Desktop was not found on this computer; use the config below instead.',
};

export const MCP_ADDED = 'Added. Restart Claude Desktop and the tools appear automatically.';
export const MCP_COPIED = 'Copied.';
export const MCP_COPY_FAILED = 'Copy failed. Select the snippet text and copy it manually.';

/** The web view's asynchronous clipboard, as far as the panel uses it. */
export interface TextClipboard {
  writeText(text: string): Promise<void>;
}

const pageClipboard = (): TextClipboard | undefined =>
  typeof navigator === 'undefined' ? undefined : navigator.clipboard;

export class McpPanelState {
  mcpInfo = $state.raw<McpInfo | null>(null);
  mcpNote = $state('');

  constructor(
    private readonly shell: LirraBridge,
    private readonly clipboard: () => TextClipboard | undefined = pageClipboard,
  ) {}

  get case(): McpCase {
    return mcpCase(this.mcpInfo);
  }

  /** Asks the shell again; a failure shows as "no server". Never fails itself. */
  async loadMcpInfo(): Promise<void> {
    try {
      this.mcpInfo = await this.shell.invoke('mcp_info');
    } catch {
      this.mcpInfo = null;
    }
  }

  async connectMcpClient(): Promise<void> {
    this.mcpNote = '';
    try {
      await this.shell.invoke('mcp_add_claude');
    } catch (err) {
      this.mcpNote = errorText(err);
      return;
    }
    await this.loadMcpInfo();
    this.mcpNote = MCP_ADDED;
  }

  async disconnectMcpClient(): Promise<void> {
    this.mcpNote = '';
    try {
      await this.shell.invoke('mcp_remove_claude');
    } catch (err) {
      this.mcpNote = errorText(err);
      return;
    }
    await this.loadMcpInfo();
  }

  async copyMcpConfig(): Promise<void> {
    const snippet = this.mcpInfo?.snippet;
    if (!snippet) return;
    try {
      const clipboard = this.clipboard();
      if (!clipboard) throw new Error('no clipboard');
      await clipboard.writeText(snippet);
      this.mcpNote = MCP_COPIED;
    } catch {
      this.mcpNote = MCP_COPY_FAILED;
    }
  }
}
