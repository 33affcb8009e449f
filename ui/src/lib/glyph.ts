// Line icons for long lists. An icon component works out and sets each attribute of its drawing
// one by one, which in the web view's interpreter was half of what a row of the Nodes table cost
// to create. A glyph is the icon drawn once per look and copied after that.
import { mount, unmount, type Component } from 'svelte';

// Any icon component: each takes its own props.
type Icon = Component<any>;
export type Glyph = readonly [icon: Icon, props?: Record<string, unknown>];

const drawings = new Map<Icon, Map<string, Element>>();

// A copy of the icon's drawing with these props (its `<svg>`), `key` being the props as JSON;
// null if it draws nothing.
function drawing(icon: Icon, props: Record<string, unknown>, key: string): Element | null {
  let looks = drawings.get(icon);
  if (!looks) drawings.set(icon, (looks = new Map()));
  let drawn = looks.get(key);
  if (!drawn) {
    const host = document.createElement('span');
    const made = mount(icon, { target: host, props });
    const svg = host.firstElementChild?.cloneNode(true) as Element | undefined;
    void unmount(made);
    if (!svg) return null;
    drawn = svg;
    looks.set(key, drawn);
  }
  return drawn.cloneNode(true) as Element;
}

/** Action: the element holds a copy of the glyph's drawing, redrawn when the icon or its props
 * change. An element that is there only to hold it has the class "glyph", which leaves the
 * layout to the drawing. */
export function glyph(node: Element, initial: Glyph) {
  let shown = '';
  let shownIcon: Icon | null = null;
  const draw = ([icon, props = {}]: Glyph) => {
    const key = JSON.stringify(props);
    if (icon === shownIcon && key === shown) return;
    shownIcon = icon;
    shown = key;
    const svg = drawing(icon, props, key);
    if (svg) node.replaceChildren(svg);
    else node.replaceChildren();
  };
  draw(initial);
  return { update: draw };
}
