import { describe, expect, it } from 'vitest';
import { chosenValue, selectOptions, sxToStyle } from '../../shared/ui/fieldStyle';

describe('plain fields', () => {
  it.each([
    ['spacing units and copied widths', { mt: 2, width: '50%' }, { marginTop: '16px', width: '50%' }],
    ['every margin side', { m: 1, mb: '3px', ml: 0, mr: 0.5 }, { margin: '8px', marginBottom: '3px', marginLeft: '0px', marginRight: '4px' }],
    ['members the fields do not honour', { color: 'red', p: 2, flexGrow: 1 }, { flexGrow: 1 }],
    ['not a record', 'mt-2', {}],
    ['an array', [{ mt: 1 }], {}],
  ])('sx_record_becomes_the_wrong_style: %s', (_name, sx, expected) => {
    expect(sxToStyle(sx)).toEqual(expected);
  });

  it('select_hands_text_instead_of_the_option_value', () => {
    const options = selectOptions([{ value: 10, label: 'dez' }, { value: 20, label: 'vinte' }, 'texto']);
    expect(chosenValue(options, '20')).toBe(20);
    expect(chosenValue(options, 'texto')).toBe('texto');
    expect(chosenValue(options, '')).toBe(''); // the placeholder
  });
});
