// Markdown for the model's text, built as DOM nodes: every piece of text goes in through
// createTextNode, so nothing the model writes can become markup, and links are shown as their
// text with the address beside it, never as something to click.
// Handles paragraphs, headings, bullet and numbered lists, fenced code blocks, inline code,
// bold and italic (asterisks).
"use strict";

(function (global) {
  const FENCE = /^\s{0,3}(```|~~~)/;
  const HEADING = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
  const ITEM = /^\s{0,3}([-*+]|\d{1,9}[.)])\s+(.*)$/;
  // Inline pieces, in order of precedence: code spans, links, bold, italic.
  // Only the asterisk forms of emphasis: underscores are too common in names and code.
  const INLINE = /(`+)([\s\S]*?[^`])\1(?!`)|\[([^\]\n]+)\]\(\s*<?((?:[^()\s<>]|\([^()\s]*\))*)>?(?:\s+"[^"]*")?\s*\)|\*\*(?=\S)([\s\S]*?\S)\*\*|\*(?=[^\s*])([\s\S]*?[^\s*])\*/g;
  const MAX_DEPTH = 8;

  function el(tag, className) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    return node;
  }

  function inline(text, parent, depth) {
    if (depth > MAX_DEPTH) {
      parent.appendChild(document.createTextNode(text));
      return;
    }
    let last = 0;
    INLINE.lastIndex = 0;
    const matches = [...text.matchAll(INLINE)];
    for (const m of matches) {
      if (m.index > last) parent.appendChild(document.createTextNode(text.slice(last, m.index)));
      last = m.index + m[0].length;
      if (m[1] !== undefined) {
        const code = el("code");
        code.textContent = m[2].length > 2 && m[2].startsWith(" ") && m[2].endsWith(" ") ? m[2].slice(1, -1) : m[2];
        parent.appendChild(code);
      } else if (m[3] !== undefined) {
        const link = el("span", "md-link");
        const label = el("span", "md-label");
        inline(m[3], label, depth + 1);
        link.appendChild(label);
        if (m[4] && m[4] !== m[3]) {
          const address = el("span", "md-address");
          address.textContent = ` (${m[4]})`;
          link.appendChild(address);
        }
        parent.appendChild(link);
      } else if (m[5] !== undefined) {
        const strong = el("strong");
        inline(m[5], strong, depth + 1);
        parent.appendChild(strong);
      } else {
        const em = el("em");
        inline(m[6], em, depth + 1);
        parent.appendChild(em);
      }
    }
    if (last < text.length) parent.appendChild(document.createTextNode(text.slice(last)));
  }

  function startsBlock(line) {
    return FENCE.test(line) || HEADING.test(line) || ITEM.test(line);
  }

  // Returns a DocumentFragment holding `text` rendered.
  function render(text) {
    const fragment = document.createDocumentFragment();
    const lines = String(text).replace(/\r\n?/g, "\n").split("\n");
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (!line.trim()) { i++; continue; }
      const fence = line.match(FENCE);
      if (fence) {
        const language = line.trim().slice(3).trim();
        const body = [];
        i++;
        while (i < lines.length && !lines[i].trim().startsWith(fence[1])) body.push(lines[i++]);
        i++;  // the closing fence, if any
        const pre = el("pre", "md-code");
        const code = el("code");
        code.textContent = body.join("\n");
        if (language) pre.dataset.language = language.slice(0, 30);
        pre.appendChild(code);
        fragment.appendChild(pre);
        continue;
      }
      const heading = line.match(HEADING);
      if (heading) {
        const h = el("p", `md-heading md-h${heading[1].length}`);
        const strong = el("strong");
        inline(heading[2], strong, 0);
        h.appendChild(strong);
        fragment.appendChild(h);
        i++;
        continue;
      }
      const item = line.match(ITEM);
      if (item) {
        const ordered = /\d/.test(item[1]);
        const list = el(ordered ? "ol" : "ul");
        if (ordered) list.start = parseInt(item[1], 10) || 1;
        while (i < lines.length) {
          const m = lines[i].match(ITEM);
          if (!m || /\d/.test(m[1]) !== ordered) break;
          const parts = [m[2]];
          i++;
          // Indented lines continue the item.
          while (i < lines.length && lines[i].trim() && /^\s{2,}/.test(lines[i]) && !ITEM.test(lines[i])) {
            parts.push(lines[i++].trim());
          }
          const li = el("li");
          inline(parts.join("\n"), li, 0);
          list.appendChild(li);
        }
        fragment.appendChild(list);
        continue;
      }
      const paragraph = [line];
      i++;
      while (i < lines.length && lines[i].trim() && !startsBlock(lines[i])) paragraph.push(lines[i++]);
      const p = el("p");
      inline(paragraph.join("\n"), p, 0);
      fragment.appendChild(p);
    }
    return fragment;
  }

  global.VelunorMarkdown = {render};
})(window);
