import type { ChatModelOption, ChatProvider, ChatProviderOption, ProviderConnection } from "../types/records";

export const SAMPLE_CHAT_PROVIDERS: ChatProviderOption[] = [
  {
    provider: "codex_subscription",
    label: "Codex subscription",
    route_label: "ChatGPT Codex app-server",
    available: true,
    authenticated: true,
    plan: "Plus",
    tool_mode: "Dynamic tools",
    message: "Connected through the official Codex login cache.",
  },
  {
    provider: "claude_subscription",
    label: "Claude subscription",
    route_label: "Claude Code CLI",
    available: true,
    authenticated: true,
    plan: "Max",
    tool_mode: "Context briefing",
    message: "Connected through the official Claude Code credential store.",
  },
];

export const SAMPLE_CHAT_MODELS: Record<ChatProvider, ChatModelOption[]> = {
  codex_subscription: [
    {
      id: "gpt-5-codex",
      display_name: "GPT-5 Codex",
      description: "Codex's default coding model.",
      is_default: true,
      default_effort: "high",
      supported_efforts: ["low", "medium", "high", "xhigh"],
    },
  ],
  claude_subscription: [
    {
      id: "sonnet",
      display_name: "Sonnet",
      description: "Claude Code's balanced subscription model alias.",
      is_default: true,
      default_effort: "high",
      supported_efforts: ["low", "medium", "high"],
    },
  ],
};

export const SAMPLE_CONNECTIONS: ProviderConnection[] = [
  {
    provider: "codex_subscription",
    installed: true,
    authenticated: true,
    auth_method: "ChatGPT OAuth",
    plan: "Plus",
    route_label: "ChatGPT Codex app-server",
    message: "Connected through the official Codex login cache.",
  },
  {
    provider: "claude_subscription",
    installed: true,
    authenticated: false,
    auth_method: null,
    plan: null,
    route_label: "Claude Code CLI",
    message: "Sign in with your Claude account to use your Claude subscription.",
  },
];
