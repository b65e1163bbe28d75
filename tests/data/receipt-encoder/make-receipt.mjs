// Makes receipt.bin, the fixture of the virtual printer test: run `npm install` here, then
// `node make-receipt.mjs > receipt.bin`. The library and its version are pinned in package.json.
import ReceiptPrinterEncoder from '@point-of-sale/receipt-printer-encoder';
const receipt = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48, codepageMapping: 'epson' })
  .initialize()
  .codepage('cp858')
  .align('center').bold(true).line('Bar Kestro').bold(false).align('left')
  .table([{ width: 36 }, { width: 12, align: 'right' }], [['Café con leche', '1,80 €'], ['Tostada', '2,50 €']])
  .rule()
  .qrcode('https://pos.example/ticket/1042')
  .barcode('4006381333931', 'ean13', 60)
  .line('¡Gracias! Vuelva pronto, señor.')
  .cut()
  .encode();
// The bytes as the page would hand them to printTicketBytes.
process.stdout.write(Buffer.from(receipt));
