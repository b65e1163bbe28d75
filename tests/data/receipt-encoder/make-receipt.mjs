// Makes the fixtures of the virtual printer test with a receipt encoder from the npm registry,
// as a POS page would: run `npm install` here, then
//   node make-receipt.mjs > receipt.bin
//   node make-receipt.mjs raster > receipt-raster.bin
//   node make-receipt.mjs column > receipt-column.bin
//   node make-receipt.mjs auto > receipt-auto.bin
// The library and its version are pinned in package.json.
import ReceiptPrinterEncoder from '@point-of-sale/receipt-printer-encoder';

const mode = process.argv[2];

if (!mode) {
  // The first fixture: a fixed code page, no logo.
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
} else {
  // A logo of 96 x 48 dots: a frame around a filled disc, as RGBA data.
  const width = 96, height = 48;
  const data = new Uint8ClampedArray(width * height * 4).fill(255);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const frame = x < 4 || y < 4 || x >= width - 4 || y >= height - 4;
      const disc = (x - 48) ** 2 + (y - 24) ** 2 < 16 ** 2;
      if (frame || disc) data.fill(0, (y * width + x) * 4, (y * width + x) * 4 + 3);
    }
  }
  const receipt = new ReceiptPrinterEncoder({
    language: 'esc-pos', columns: 48, codepageMapping: 'epson', imageMode: mode === 'column' ? 'column' : 'raster',
  })
    .initialize()
    .codepage(mode === 'auto' ? 'auto' : 'cp858')
    .align('center')
    .image({ data, width, height }, width, height, 'threshold')
    .bold(true).size(2, 2).line('Bar Kestro').size(1, 1).bold(false)
    .align('left')
    .table([{ width: 36 }, { width: 12, align: 'right' }],
      [['2 x Café con leche', '3,60 €'], ['Tostada con aceite', '2,50 €'], ['Total', '6,10 €']])
    .rule()
    .line('¡Gracias! ¿Vuelve mañana?')
    .align('center')
    .qrcode('https://pos.example/ticket/1042')
    .barcode('4006381333931', 'ean13', 60)
    .barcode('MESA-12', 'code128', 60)
    .pulse()
    .cut()
    .encode();
  process.stdout.write(Buffer.from(receipt));
}
