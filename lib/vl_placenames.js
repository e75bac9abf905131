// How place names are compared, shared by the page and its place list worker: small letters,
// one space between words, and the same text again with accents set aside.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});

  // Letters that no Unicode decomposition takes apart, as people type them without accents.
  const plainLetters = { ł: 'l', ø: 'o', đ: 'd', ð: 'd', ß: 'ss', æ: 'ae', œ: 'oe', ı: 'i', þ: 'th', ħ: 'h', ŀ: 'l' };
  const plainPattern = new RegExp('[' + Object.keys(plainLetters).join('') + ']', 'g');

  // Small letters, one space between words (a hyphen or a run of blanks is one), one apostrophe.
  function loweredName(text) {
    return text
      .toLowerCase()
      .replace(/[‘’ʼʻ`´]/g, "'")
      .replace(/[\s\-‐–—_]+/g, ' ')
      .trim();
  }

  // A lowered name without its accents.
  function foldedName(text) {
    return text
      .normalize('NFD')
      .replace(/\p{M}/gu, '')
      .replace(plainPattern, (letter) => plainLetters[letter]);
  }

  VL.placeNames = { loweredName, foldedName };
})(typeof window !== 'undefined' ? window : self);
