// Listening beyond this machine: the header offers the QR code of the address.
import { $, el } from './dom.js';

export function showTabletAddresses(addresses) {
  $('tablet-button').hidden = !addresses.length;
  const list = $('tablet-addresses');
  list.textContent = '';
  addresses.forEach((address, n) => {
    const item = el('li', {}, el('button', { type: 'button', class: 'link', text: address.replace(/\?token=.*/, '') }));
    item.firstChild.addEventListener('click', () => { $('tablet-qr').src = `qr.svg?n=${n}`; });
    list.append(item);
  });
  if (addresses.length) $('tablet-qr').src = 'qr.svg?n=0';
}

export function wireTablet() {
  $('tablet-button').addEventListener('click', () => $('tablet').showModal());
  $('tablet-close').addEventListener('click', () => $('tablet').close());
}
