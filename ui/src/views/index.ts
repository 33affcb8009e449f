import type { Component } from 'svelte';
import type { ViewId } from '../lib/views';

// The component of each view; an id without one shows an empty area.
export const viewComponents: Partial<Record<ViewId, Component>> = {};
