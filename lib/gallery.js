// The album page: lists the photos of the folder's photocatalogue.js with their thumbnails.

// Descriptions are kept with XML character references (&amp;, &#xD; ...); this gives the
// text they stand for, without ever running it as markup.
function plainText(escaped) {
  var parsed = new DOMParser().parseFromString('<p>' + escaped + '</p>', 'text/html');
  return parsed.body.textContent;
}

function showAlbum() {
  var summary = document.getElementById('summary');
  var list = document.getElementById('photos');
  if (typeof photos === 'undefined') {
    summary.textContent = 'This folder has no photocatalogue.js yet: run vistrelo -thumbs on it.';
    return;
  }
  summary.textContent = photos.length + (photos.length == 1 ? ' photo' : ' photos');
  for (var i = 0; i < photos.length; i++) {
    var photo = photos[i];
    var figure = document.createElement('figure');
    var link = document.createElement('a');
    link.href = photo.lores || photo.large;
    if (photo.thumb) {
      var image = document.createElement('img');
      image.src = photo.thumb;
      image.alt = photo.photo;
      link.appendChild(image);
    } else {
      link.textContent = photo.photo;
    }
    figure.appendChild(link);
    var caption = document.createElement('figcaption');
    var lines = [photo.photo];
    if (photo.DateTimeOriginal) lines.push(photo.DateTimeOriginal);
    if (photo.Latitude && photo.Longitude) lines.push(photo.Latitude + ', ' + photo.Longitude);
    if (photo.Description) lines.push(plainText(photo.Description));
    for (var j = 0; j < lines.length; j++) {
      var line = document.createElement('div');
      line.textContent = lines[j];
      caption.appendChild(line);
    }
    figure.appendChild(caption);
    list.appendChild(figure);
  }
}
