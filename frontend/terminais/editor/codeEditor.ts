// The code editor of a text tab: its features, its keys (the tab's own before the editor's
// defaults), its look from the page's design tokens, and its language and light or dark theme,
// each in a compartment of its own so either is swapped without rebuilding the editor. One
// observer of the document's theme reaches every live editor.
//
// The page's policy admits only style elements that carry the page's nonce, so the editor is given
// it; without it every style the editor writes would be refused.

import { defaultKeymap, deleteLine, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import {
  HighlightStyle,
  bracketMatching,
  foldGutter,
  foldKeymap,
  indentOnInput,
  indentUnit,
  syntaxHighlighting,
  type LanguageSupport,
} from '@codemirror/language';
import { highlightSelectionMatches, openSearchPanel, search, searchKeymap } from '@codemirror/search';
import { Compartment, EditorState, type Extension, type Text } from '@codemirror/state';
import {
  EditorView,
  crosshairCursor,
  drawSelection,
  dropCursor,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  rectangularSelection,
} from '@codemirror/view';
import { tags } from '@lezer/highlight';
import { styleNonce } from '../../shared/ui/emotion';

export interface CodeEditorOptions {
  // The text as lines, as the tab already holds it: a 2 MiB file is not split into lines twice.
  doc: Text;
  language: LanguageSupport | null;
  // Mod-s; the editor waits for nothing it answers.
  onSave(): void;
  // Every change of the document.
  onChange(doc: Text): void;
}

export interface CodeEditor {
  readonly view: EditorView;
  readonly dom: HTMLElement;
  doc(): Text;
  // The whole text replaced in one transaction, the cursor kept at its offset where it still fits.
  replaceText(text: string): void;
  setLanguage(language: LanguageSupport | null): void;
  focus(): void;
  destroy(): void;
}

const isDark = (): boolean => document.documentElement.dataset.theme === 'dark';

const highlight = HighlightStyle.define([
  { tag: [tags.keyword, tags.modifier, tags.controlKeyword, tags.operatorKeyword, tags.definitionKeyword, tags.moduleKeyword], color: 'var(--terminais-syn-keyword)' },
  { tag: [tags.string, tags.special(tags.string), tags.character], color: 'var(--terminais-syn-string)' },
  { tag: [tags.number, tags.bool, tags.null, tags.atom, tags.literal], color: 'var(--terminais-syn-number)' },
  { tag: [tags.comment, tags.lineComment, tags.blockComment, tags.docComment], color: 'var(--terminais-syn-comment)', fontStyle: 'italic' },
  { tag: [tags.function(tags.variableName), tags.function(tags.propertyName), tags.macroName], color: 'var(--terminais-syn-function)' },
  { tag: [tags.typeName, tags.className, tags.namespace, tags.standard(tags.typeName)], color: 'var(--terminais-syn-type)' },
  { tag: [tags.propertyName, tags.attributeName, tags.labelName], color: 'var(--terminais-syn-property)' },
  { tag: [tags.tagName, tags.angleBracket], color: 'var(--terminais-syn-tag)' },
  { tag: [tags.regexp, tags.escape, tags.link, tags.url], color: 'var(--terminais-syn-regexp)' },
  { tag: tags.heading, fontWeight: '600' },
  { tag: tags.heading1, fontWeight: '600', fontSize: '1.2em' },
  { tag: tags.heading2, fontWeight: '600', fontSize: '1.1em' },
  { tag: tags.emphasis, fontStyle: 'italic' },
  { tag: tags.strong, fontWeight: '600' },
  { tag: tags.invalid, color: 'var(--mac-red, #d33)' },
]);

const look = {
  '&': { fontSize: '12.5px', height: '100%', backgroundColor: 'transparent', color: 'var(--mac-label)' },
  '.cm-scroller': { fontFamily: 'var(--mac-font-mono)', lineHeight: '1.55' },
  '.cm-content': { paddingTop: '8px', paddingBottom: '40vh', caretColor: 'var(--mac-accent, currentColor)' },
  '.cm-gutters': { backgroundColor: 'transparent', border: 'none', color: 'var(--mac-label-3, #999)' },
  '.cm-lineNumbers .cm-gutterElement': { minWidth: '3.2em' },
  '.cm-activeLine': { backgroundColor: 'var(--terminais-editor-line)' },
  '.cm-activeLineGutter': { backgroundColor: 'transparent', color: 'var(--mac-label)' },
  '.cm-selectionMatch, &.cm-focused .cm-matchingBracket': { backgroundColor: 'var(--terminais-editor-match)' },
  '.cm-searchMatch': { backgroundColor: 'var(--terminais-editor-search)' },
  '.cm-searchMatch-selected': { outline: '1px solid var(--terminais-syn-number)' },
  '&.cm-focused': { outline: 'none' },
};

const lightTheme = EditorView.theme(look, { dark: false });
const darkTheme = EditorView.theme(look, { dark: true });
export const themeFor = (dark: boolean): Extension => (dark ? darkTheme : lightTheme);

// The live editors, each with its theme compartment, for the one theme observer.
const live = new Map<EditorView, Compartment>();
let observer: MutationObserver | null = null;

function watchTheme(): void {
  if (observer || typeof MutationObserver === 'undefined') return;
  observer = new MutationObserver(() => {
    const theme = themeFor(isDark());
    for (const [view, compartment] of live) view.dispatch({ effects: compartment.reconfigure(theme) });
  });
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
}

export const liveEditorCount = (): number => live.size;

// Everything an editor has but its keys, language, theme and listeners; benchmarks build a bare
// editor from the same.
export function features(): Extension[] {
  return [
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightSpecialChars(),
    history(),
    foldGutter(),
    drawSelection(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    indentUnit.of('  '),
    bracketMatching(),
    rectangularSelection(),
    crosshairCursor(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    search({ top: true }),
    syntaxHighlighting(highlight),
    EditorView.lineWrapping,
    EditorView.editable.of(true),
  ];
}

export function createCodeEditor(options: CodeEditorOptions): CodeEditor {
  watchTheme();
  const theme = new Compartment();
  const language = new Compartment();
  const nonce = styleNonce();
  const tabKeys = keymap.of([
    {
      key: 'Mod-s',
      preventDefault: true,
      run: () => {
        options.onSave();
        return true;
      },
    },
    { key: 'Mod-f', run: openSearchPanel, preventDefault: true },
    { key: 'Mod-Backspace', run: deleteLine, preventDefault: true },
    { key: 'Mod-Shift-Backspace', run: deleteLine, preventDefault: true },
    { key: 'Mod-Delete', run: deleteLine, preventDefault: true },
  ]);
  const view = new EditorView({
    state: EditorState.create({
      doc: options.doc,
      extensions: [
        tabKeys,
        keymap.of([...defaultKeymap, ...searchKeymap, ...historyKeymap, ...foldKeymap, indentWithTab]),
        features(),
        theme.of(themeFor(isDark())),
        language.of(options.language ?? []),
        ...(nonce ? [EditorView.cspNonce.of(nonce)] : []),
        EditorView.updateListener.of((update) => {
          if (update.docChanged) options.onChange(update.state.doc);
        }),
      ],
    }),
  });
  live.set(view, theme);
  return {
    view,
    dom: view.dom,
    doc: () => view.state.doc,
    replaceText(text: string) {
      // The new text's own length: its line ends are counted once each, whatever they were.
      const next = view.state.toText(text);
      const head = Math.min(view.state.selection.main.head, next.length);
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: next }, selection: { anchor: head } });
    },
    setLanguage(next) {
      view.dispatch({ effects: language.reconfigure(next ?? []) });
    },
    focus: () => view.focus(),
    destroy() {
      live.delete(view);
      view.destroy();
    },
  };
}
