export interface ConversationEntry {
  conv: string;
  last: unknown;
  unread: number;
}

class ChatStoreImpl {
  conversations = $state<ConversationEntry[]>([]);
  unread = $derived(this.conversations.reduce((n, c) => n + (c.unread || 0), 0));

  init() {}
}

export const ChatStore = new ChatStoreImpl();
