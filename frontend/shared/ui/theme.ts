// The component kit's theme, one per resolved appearance, matching the design tokens.

import { createTheme, type Shadows, type Theme } from '@mui/material/styles';

export type ResolvedAppearance = 'light' | 'dark';

const PALETTES = {
  light: {
    primary: { main: '#E23B84', dark: '#C9317A', light: '#FF7AB2', contrastText: '#3A1B33' },
    success: '#1f9d5b',
    warning: '#c27a00',
    error: '#d83a3a',
    info: '#1a4fa0',
    divider: 'rgba(0,0,0,.07)',
    strongDivider: 'rgba(0,0,0,.12)',
    background: { default: '#ffffff', paper: '#ffffff' },
    text: { primary: '#1d1d1f', secondary: '#6e6e73', disabled: '#a1a1a6' },
  },
  dark: {
    primary: { main: '#FF7AB2', dark: '#FF8FC0', light: '#FFD6E6', contrastText: '#3A1B33' },
    success: '#3ccf76',
    warning: '#f0a629',
    error: '#ff5c5c',
    info: '#4a8ae6',
    divider: 'rgba(255,255,255,.08)',
    strongDivider: 'rgba(255,255,255,.15)',
    background: { default: '#1c1c1e', paper: '#262628' },
    text: { primary: '#f5f5f7', secondary: 'rgba(235,235,245,.62)', disabled: 'rgba(235,235,245,.4)' },
  },
} as const;

const SHADOW_SMALL = '0 1px 3px rgba(0,0,0,.08)';
const SHADOW_MEDIUM = '0 8px 28px rgba(0,0,0,.14), 0 0 0 .5px rgba(0,0,0,.08)';
const SHADOW_LARGE = '0 18px 50px rgba(0,0,0,.22), 0 0 0 .5px rgba(0,0,0,.1)';

function kitShadows(): Shadows {
  return Array.from({ length: 25 }, (_, level) =>
    level === 0 ? 'none' : level <= 7 ? SHADOW_SMALL : level <= 15 ? SHADOW_MEDIUM : SHADOW_LARGE,
  ) as Shadows;
}

export function buildKitTheme(mode: ResolvedAppearance): Theme {
  const p = PALETTES[mode];
  return createTheme({
    palette: {
      mode,
      primary: p.primary,
      success: { main: p.success },
      warning: { main: p.warning },
      error: { main: p.error },
      info: { main: p.info },
      divider: p.divider,
      background: p.background,
      text: p.text,
    },
    typography: {
      fontFamily: 'var(--mac-font)',
      fontSize: 13,
      h5: { fontSize: 17, fontWeight: 600 },
      h6: { fontSize: 15, fontWeight: 600 },
      subtitle1: { fontSize: 13, fontWeight: 600 },
      subtitle2: { fontSize: 12, fontWeight: 600 },
      body1: { fontSize: 13 },
      body2: { fontSize: 12 },
      caption: { fontSize: 11 },
      button: { fontSize: 13, fontWeight: 500, textTransform: 'none' },
    },
    shape: { borderRadius: 8 },
    shadows: kitShadows(),
    breakpoints: { values: { xs: 0, sm: 600, md: 900, lg: 1200, xl: 1536 } },
    components: {
      MuiButtonBase: { defaultProps: { disableRipple: true } },
      MuiButton: {
        defaultProps: { size: 'small', disableElevation: true },
        styleOverrides: {
          root: { minHeight: 30, padding: '0 13px', borderRadius: 8, lineHeight: 1 },
          outlined: { borderColor: p.strongDivider, backgroundColor: p.background.paper },
          text: { padding: '0 8px' },
        },
      },
      MuiIconButton: { styleOverrides: { root: { borderRadius: 7 } } },
      MuiTextField: { defaultProps: { size: 'small' } },
      MuiFormControl: { defaultProps: { size: 'small' } },
      MuiOutlinedInput: {
        styleOverrides: {
          root: { borderRadius: 8, fontSize: 13, backgroundColor: p.background.paper },
          input: { padding: '5px 8px', height: 18 },
          notchedOutline: { borderColor: p.strongDivider },
        },
      },
      MuiInputLabel: { styleOverrides: { root: { fontSize: 13 }, shrink: { fontSize: 13 } } },
      MuiSelect: { styleOverrides: { select: { padding: '5px 28px 5px 8px' } } },
      MuiMenu: {
        styleOverrides: {
          paper: { borderRadius: 10, border: `1px solid ${p.divider}`, marginTop: 4 },
          list: { padding: 4 },
        },
      },
      MuiMenuItem: {
        styleOverrides: {
          root: {
            fontSize: 13,
            minHeight: 26,
            borderRadius: 5,
            margin: '1px 0',
            padding: '3px 10px',
            '&.Mui-selected': { backgroundColor: p.primary.main, color: p.primary.contrastText },
            '&.Mui-selected:hover': { backgroundColor: p.primary.dark },
          },
        },
      },
      MuiPaper: { styleOverrides: { root: { backgroundImage: 'none' } } },
      MuiDialog: {
        defaultProps: { transitionDuration: 220 },
        styleOverrides: {
          paper: { borderRadius: 14, border: `1px solid ${p.divider}` },
          paperWidthXs: { maxWidth: 444 },
          paperWidthSm: { maxWidth: 600 },
          paperWidthMd: { maxWidth: 900 },
        },
      },
      MuiDialogTitle: { styleOverrides: { root: { fontSize: 15, fontWeight: 600, padding: '16px 20px 10px' } } },
      MuiDialogContent: { styleOverrides: { root: { padding: '12px 20px 16px' } } },
      MuiDialogActions: { styleOverrides: { root: { padding: '12px 20px 16px', gap: 8 } } },
      MuiDrawer: {
        defaultProps: { transitionDuration: 260 },
        styleOverrides: { paper: { borderLeft: `1px solid ${p.divider}`, boxShadow: 'none' } },
      },
      MuiAlert: { styleOverrides: { root: { borderRadius: 12, fontSize: 13, alignItems: 'center', padding: '4px 12px' } } },
      MuiTableCell: { styleOverrides: { root: { padding: '6px 12px', fontSize: 13 } } },
      MuiTooltip: { styleOverrides: { tooltip: { fontSize: 11, borderRadius: 6, padding: '4px 8px' } } },
      MuiCircularProgress: { defaultProps: { size: 18, thickness: 4 } },
      MuiChip: { styleOverrides: { root: { fontSize: 11, height: 22, borderRadius: 999 } } },
      MuiSwitch: { defaultProps: { size: 'small' } },
    },
  });
}
